/*
 * Exercises the tasks that fetch or upload a link's preview image before a share goes out, along
 * with image scaling and an online status query. The fixture points the SDK at a peer server and
 * swaps in a sender that records messages in sent_ instead of opening another application. A test
 * queues the peer's replies first, posts a task on the main thread, then runs the main loop until
 * sent_ or the delegate shows the outcome. The running task and the waiting queue are static in
 * PalApiTask, so the fixture drains them before the next test starts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cg/ColorSpace.h"
#include "cg/DataProvider.h"
#include "cg/Image.h"
#include "ns/RunLoop.h"
#include "pal/PalApiTask.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/OpenPlatformPeer.h"
#include "ui/Image.h"

namespace {

using testkit::OpenPlatformPeer;
using testkit::Reply;

// A bitmap in three horizontal bands: red above, blue in the middle half, green below.
ui::ImagePtr banded(std::size_t width, std::size_t height) {
  std::vector<std::uint8_t> px(width * height * 4);
  for (std::size_t y = 0; y < height; ++y) {
    // For a height of 600, rows 0 to 149 are red, 150 to 449 blue and 450 to 599 green, so a
    // vertical crop shows in the colours that survive.
    const std::uint8_t b = y >= height / 4 && y < height * 3 / 4 ? 255 : 0;
    const std::uint8_t r = y < height / 4 ? 255 : 0;
    const std::uint8_t g = y >= height * 3 / 4 ? 255 : 0;
    for (std::size_t x = 0; x < width; ++x) {
      std::uint8_t* p = &px[(y * width + x) * 4];
      // The byte order is blue, green, red, alpha. With alpha at 255 the premultiplied values
      // equal the plain ones.
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  }
  auto bitmap =
      cg::Image::create(width, height, 8, 32, width * 4, cg::ColorSpace::createDeviceRGB(),
                        cg::BitmapLayoutBGRAPremultiplied, cg::DataProvider::create(ns::Data(px.data(), px.size())));
  return ui::Image::imageWithCGImage(bitmap);
}

ns::Data png(std::size_t width, std::size_t height) { return *ui::imagePNGRepresentation(banded(width, height)); }

// The colour at a pixel of a 32-bit BGRA bitmap, as "r", "g", "b" or "?".
char colourAt(const ui::ImagePtr& image, std::size_t x, std::size_t y) {
  const auto& bitmap = image->CGImage();
  // Steps by bytesPerRow, not width * 4, because the rows of a scaled bitmap may be padded.
  const auto* p = static_cast<const std::uint8_t*>(bitmap->bytes()) + y * bitmap->bytesPerRow() + x * 4;
  // The margins of 200 and 50 tolerate slight changes from resampling, while an even mix of two
  // bands falls through to "?".
  if (p[2] > 200 && p[0] < 50 && p[1] < 50) return 'r';
  if (p[1] > 200 && p[0] < 50 && p[2] < 50) return 'g';
  if (p[0] > 200 && p[1] < 50 && p[2] < 50) return 'b';
  return '?';
}

// Gives the link only the address of a preview, so the download task has something to fetch.
std::shared_ptr<PalApiMessage> linkMessage(const std::string& previewURL) {
  auto object = PalApiNewsObject::objectWithURL(ns::URL::URLWithString("http://news.example/a"), "T", "D",
                                                ns::URL::URLWithString(previewURL));
  return PalApiMessage::messageWithObject(object, 7);
}

class TaskDelegate : public PalApiInterfaceDelegate {
public:
  std::vector<ns::Dictionary> answers;
  void isOnlineResponse(const ns::Dictionary& online) override { answers.push_back(online); }
};

class PalApiTaskTest : public ::testing::Test {
protected:
  void SetUp() override {
    platform_.pointSDKHere();
    // The lambda captures this, so it must not outlive the fixture; TearDown removes it. It also
    // checks that the message still counts as belonging to a task at the moment it is sent.
    PalApiTask::setShareSender([this](const std::shared_ptr<PalApiMessage>& message) {
      EXPECT_TRUE(isAssociatedWithTask(message));
      sent_.push_back(message);
      return 0;
    });
  }
  void TearDown() override {
    // Drains before the sender is cleared, so that a late task neither loses its recorder nor
    // carries over into the next test.
    waitUntil([] { return PalApiTask::runningTask() == nullptr && PalApiTask::waitingTaskCount() == 0; });
    PalApiTask::setShareSender(nullptr);
  }
  // Tasks posted on the main thread advance only while its loop runs, so waiting has to run the
  // loop, not sleep. The limit is 30 seconds.
  static bool waitUntil(const std::function<bool()>& done) {
    return ns::RunLoop::main().runUntil(done, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }
  PalOptionalData previewOf(const std::shared_ptr<PalApiMessage>& message) {
    // The cast is unchecked: the message must carry a PalApiURLObject, as those from linkMessage
    // do.
    return std::static_pointer_cast<PalApiURLObject>(message->object())->previewImageData();
  }

  // Members are destroyed in reverse order, so the peer goes away before the device it was created
  // on.
  testkit::TempDevice device_;
  OpenPlatformPeer platform_;
  std::vector<std::shared_ptr<PalApiMessage>> sent_;
};

TEST(PalApiScaleImageToFit, FitsTheShorterSideAndCropsTheLonger) {
  struct Case {
    std::size_t width, height;
    double maxWidth, maxHeight;
    std::size_t outWidth, outHeight;
    bool same;
  };
  // 600 x 300 shrinks to 280 x 140 and loses width down to 140. 100 x 300 is not enlarged: its
  // width stays 100 and only the height is cut to 140. 100 x 100 is within both limits, so the
  // very same image must come back.
  const std::vector<Case> cases = {
      {300, 600, 140, 140, 140, 140, false},   {600, 300, 140, 140, 140, 140, false},
      {100, 300, 140, 140, 100, 140, false},   {100, 100, 140, 140, 100, 100, true},
      {1000, 1000, 140, 140, 140, 140, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto source = banded(c.width, c.height);
    auto scaled = PalApiScaleImageToFit(source, c.maxWidth, c.maxHeight);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled == source, c.same);
    EXPECT_EQ(scaled->CGImage()->width(), c.outWidth);
    EXPECT_EQ(scaled->CGImage()->height(), c.outHeight);
  }
  // 300 x 600 scaled by 0.4667 to 140 x 280, of which the middle 140 rows stay: all blue.
  auto middle = PalApiScaleImageToFit(banded(300, 600), 140, 140);
  // The kept rows are 70 to 209 of 280, exactly the blue band, so a crop off by more than a little
  // would turn a corner red or green.
  for (auto [x, y] : {std::pair{0, 0}, {139, 0}, {70, 70}, {0, 139}, {139, 139}}) {
    EXPECT_EQ(colourAt(middle, x, y), 'b') << x << "," << y;
  }
  // A null image or a negative limit gives null, not an empty bitmap.
  EXPECT_FALSE(PalApiScaleImageToFit(nullptr, 140, 140));
  EXPECT_FALSE(PalApiScaleImageToFit(banded(10, 10), -1, 140));
}

TEST_F(PalApiTaskTest, ASecondShareWaitsForTheBusySlotAndBothAreSent) {
  auto gate = std::make_shared<testkit::Gate>();
  const std::string image(png(20, 20).toString());
  // The gate holds the reply after 10 bytes, which keeps the first task running for as long as the
  // test needs.
  platform_.enqueue("/first.png", Reply::ok().piece(image.substr(0, 10)).wait(gate).piece(image.substr(10)));
  platform_.enqueue("/second.png", Reply::ok(image));
  auto first = linkMessage(platform_.url("/first.png"));
  auto second = linkMessage(platform_.url("/second.png"));

  PalApiTaskDownloadURLObjectPreviewData::initWithURLMessage(first)->postOnMainThread();
  // The first task must own the slot before the second is posted, or the order checked below would
  // not be certain.
  ASSERT_TRUE(waitUntil([] { return PalApiTask::runningTask() != nullptr; }));
  PalApiTaskDownloadURLObjectPreviewData::initWithURLMessage(second)->postOnMainThread();
  ASSERT_TRUE(waitUntil([] { return PalApiTask::waitingTaskCount() == 1; }));
  // While the first is held, nothing has been sent and the second has not even made its request.
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(platform_.requestsTo("/second.png").empty());

  gate->open();
  ASSERT_TRUE(waitUntil([&] { return sent_.size() == 2; }));
  EXPECT_EQ(sent_[0], first);
  EXPECT_EQ(sent_[1], second);
  EXPECT_EQ(previewOf(first)->toString(), image);
  EXPECT_EQ(previewOf(second)->toString(), image);
}

TEST_F(PalApiTaskTest, APreviewThatCannotBeUsedIsLeftOutAndTheShareStillGoes) {
  platform_.enqueue("/big.png", Reply::ok(std::string(PalApiTaskMaxPreviewImageSize + 1, 'x')));
  // A chunked reply declares no total length, so the excess shows only as the body arrives: the
  // full limit, then two bytes more.
  platform_.enqueue("/chunked.png",
                    Reply::ok().chunked().piece(std::string(PalApiTaskMaxPreviewImageSize, 'x')).piece("yy"));
  platform_.enqueue("/text.png", Reply::ok("not a picture"));
  platform_.enqueue("/missing.png", Reply::status(404));
  platform_.enqueue("/reset.png", Reply::reset());
  const std::vector<std::string> paths = {"/big.png", "/chunked.png", "/text.png", "/missing.png", "/reset.png"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    // Emptied for each path, since the wait below looks for a size of exactly 1.
    sent_.clear();
    auto message = linkMessage(platform_.url(path));
    PalApiTaskDownloadURLObjectPreviewData::initWithURLMessage(message)->postOnMainThread();
    ASSERT_TRUE(waitUntil([&] { return sent_.size() == 1; }));
    EXPECT_EQ(sent_[0], message);
    EXPECT_FALSE(previewOf(message));
  }
}

TEST_F(PalApiTaskTest, APreviewUploadReplacesTheImageByItsAddress) {
  auto object = PalApiNewsObject::objectWithURL(ns::URL::URLWithString("http://news.example/a"), "T", "D",
                                                PalOptionalData(png(300, 600)));
  auto message = PalApiMessage::messageWithObject(object, 5);
  PalApiTaskUploadURLObjectPreviewData::initWithURLMessage(message)->postOnMainThread();
  ASSERT_TRUE(waitUntil([&] { return sent_.size() == 1; }));
  ASSERT_TRUE(object->previewImageURL());
  // The address comes from the peer's answer to the upload, not from the caller, who supplied only
  // bytes.
  EXPECT_TRUE(object->previewImageURL()->absoluteString().starts_with(platform_.url("/share_images/")));
  const auto requests = platform_.requestsTo(OpenPlatformPeer::kPreviewUploadPath);
  ASSERT_EQ(requests.size(), 1u);
  // The image must travel in the form field the peer's upload address expects, share_image.
  EXPECT_NE(requests[0].body.find("name=\"share_image\""), std::string::npos);

  // Bytes that are no picture: the preview goes, the share still does.
  sent_.clear();
  object->setPreviewImageData(ns::Data::fromString("nope"));
  PalApiTaskUploadURLObjectPreviewData::initWithURLMessage(message)->postOnMainThread();
  ASSERT_TRUE(waitUntil([&] { return sent_.size() == 1; }));
  EXPECT_FALSE(object->previewImageData());
}

TEST_F(PalApiTaskTest, OnlineStatusReachesTheDelegate) {
  platform_.setOffline("10002");
  // The test holds its own reference, so the delegate stays alive until the answer arrives.
  auto delegate = std::make_shared<TaskDelegate>();
  PalApiTaskGetPalUinOnlineStatues::initWithPalUins({"10001", "10002"}, delegate)->postOnMainThread();
  ASSERT_TRUE(waitUntil([&] { return !delegate->answers.empty(); }));
  // Only 10002 was set offline, so 10001 reads as online. The values are the strings YES and NO,
  // not booleans.
  EXPECT_EQ(delegate->answers[0], (ns::Dictionary{{"10001", "YES"}, {"10002", "NO"}}));
}

}  // namespace
