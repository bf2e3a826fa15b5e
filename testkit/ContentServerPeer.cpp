/*
 * Plays a picture-making web site over HTTP for tests. API calls arrive at one route, where
 * answer() chooses the reply from the query's m, c and a fields and the request method; the
 * default handler, picture(), serves the JPEGs that start_qx rendered. The user name, favourites,
 * contributions and picture addresses are shared between requests and the test's own calls, under
 * mutex_. With a state directory, the name and favourites also go to state.json and the pictures
 * to made/, and load() restores the name and favourites at construction.
 */
#include "testkit/ContentServerPeer.h"

#include <cairo.h>
#include <jpeglib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "ns/Data.h"
#include "ns/FileManager.h"
#include "ns/JSON.h"
#include "sec/Digest.h"
#include "testkit/FormBody.h"

namespace testkit {
namespace {

// The catalogue: what the home page and the lists show, one category per template.
struct Template {
  const char* title;
  const char* category;
  std::int64_t count;
};
// A template's id is its position here plus one, and state.json stores favourites by id, so
// reordering or inserting entries changes what saved favourites refer to. New entries belong at
// the end.
constexpr Template kTemplates[] = {
    {"生日快乐", "节日", 1280},  {"新年祝福", "节日", 962},     {"中秋团圆", "节日", 415},
    {"表白卡片", "情侣", 874},   {"纪念日快乐", "情侣", 356},   {"想你了", "情侣", 298},
    {"早安打卡", "表情", 690},   {"晚安好梦", "表情", 512},     {"加油打气", "表情", 733},
    {"加班到深夜", "搞笑", 588}, {"今天不想上班", "搞笑", 447}, {"减肥从明天开始", "搞笑", 321},
};
// Each entry is a pair of RGB colours, from 0 to 1: the gradient's start at the top left and its
// end at the bottom right.
constexpr double kBackgrounds[][2][3] = {{{1.0, 0.35, 0.37}, {1.0, 0.6, 0.46}},  {{0.85, 0.15, 0.15}, {1.0, 0.75, 0.2}},
                                         {{0.95, 0.4, 0.6}, {1.0, 0.75, 0.85}},  {{0.2, 0.6, 0.95}, {0.45, 0.85, 0.9}},
                                         {{0.3, 0.3, 0.55}, {0.55, 0.45, 0.85}}, {{0.15, 0.65, 0.45}, {0.6, 0.9, 0.5}}};

ns::Value templates() {
  ns::Value list = ns::Value::array();
  for (std::size_t i = 0; i < std::size(kTemplates); ++i) {
    // Ids are strings, "1" to "12", because favourites are kept and compared as strings.
    list.append(ns::Value::dictionary({{"id", std::to_string(i + 1)},
                                       {"title", kTemplates[i].title},
                                       {"category", kTemplates[i].category},
                                       {"urlStr", "make.html"},
                                       {"count", kTemplates[i].count},
                                       {"desc", "点击制作你的专属图片"}}));
  }
  return list;
}

Reply json(const ns::Value& value) {
  // A value that cannot be written as JSON is answered as an empty object.
  return Reply::ok(ns::JSON::write(value).value_or("{}")).header("Content-Type", "application/json; charset=utf-8");
}

// Text that does not parse gives an empty map, and emplace keeps the first value of a repeated
// name.
std::map<std::string, std::string> fields(std::string_view text) {
  std::map<std::string, std::string> out;
  if (auto parsed = parseForm(text)) {
    for (auto& [k, v] : *parsed) out.emplace(k, v);
  }
  return out;
}

// A missing key reads as an empty string, so callers cannot tell it from a field sent empty.
std::string value(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

// A picture's file name: the SHA-1 of its bytes.
std::string pictureName(const std::string& jpeg) {
  // Naming by content means that equal pictures share one name, and so one stored copy.
  const auto d = sec::digest(sec::DigestAlgorithm::SHA1, jpeg.data(), jpeg.size());
  return ns::Data(d.data(), d.size()).hexString() + ".jpg";
}

bool isPictureName(const std::string& name) {
  // 40 lower-case hex digits and the 4 characters of ".jpg" make 44, and the first character that
  // is not a hex digit must be the dot at index 40. A slash can therefore never be part of an
  // accepted name, which picture() relies on when it appends the name to a directory.
  return name.size() == 44 && name.ends_with(".jpg") && name.find_first_not_of("0123456789abcdef") == 40;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // load() lets this exception out of the constructor, while picture() turns it into a 404.
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file whole: a crash leaves the old one or the new one.
void writeAll(const std::string& path, const std::string& bytes) {
  // A failed write is only reported on stderr; the request that caused it still gets its normal
  // reply.
  ns::Error error;
  if (!ns::FileManager::defaultManager().createFileAtPath(path, ns::Data::fromString(bytes), &error))
    std::fprintf(stderr, "content server: cannot write %s: %s\n", path.c_str(), error.description().c_str());
}

void drawText(cairo_t* cr, const std::string& text, double size, double y, int width) {
  if (text.empty()) return;
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Sans Bold");
  // The absolute size is in device units, here pixels, so the text does not depend on a screen
  // resolution setting.
  pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  // Leaves 20 pixels free on each side, matching the x of 20 in cairo_move_to below; the centring
  // works within this width.
  pango_layout_set_width(layout, (width - 40) * PANGO_SCALE);
  pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  // Breaks between words where possible and inside a word that is too long for the line.
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  cairo_move_to(cr, 20, y);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

std::string jpegOf(cairo_surface_t* surface, int width, int height) {
  // Finishes pending drawing before the pixels are read directly from memory.
  cairo_surface_flush(surface);
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer, libjpeg allocates the memory itself and may replace it as the output
  // grows. The final pointer and size are there only after jpeg_finish_compress, and the caller
  // has to free the buffer.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  while (info.next_scanline < info.image_height) {
    // Rows are found by the stride, which cairo may make wider than the picture's own pixels.
    const auto* src = reinterpret_cast<const std::uint32_t*>(pixels + info.next_scanline * stride);
    for (int x = 0; x < width; ++x) {
      // An RGB24 pixel is a 32-bit number with red in bits 16 to 23, green in 8 to 15 and blue in
      // 0 to 7. For 0x00FF5A5E the three casts keep FF, 5A and 5E.
      row[x * 3] = static_cast<unsigned char>(src[x] >> 16);
      row[x * 3 + 1] = static_cast<unsigned char>(src[x] >> 8);
      row[x * 3 + 2] = static_cast<unsigned char>(src[x]);
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

}  // namespace

// Paints from back to front: the gradient, a translucent white frame, then three centred texts, of
// which empty ones are skipped. The finished surface is encoded as a JPEG.
std::string ContentServerPeer::renderPicture(const std::string& title, const std::string& line1,
                                             const std::string& line2, int templateId, int width, int height) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  // The remainder wraps ids past the last background: with six entries, 7 uses entry 1. The cast
  // to unsigned keeps a negative id from giving a negative index.
  const auto& colors = kBackgrounds[static_cast<unsigned>(templateId) % std::size(kBackgrounds)];
  cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, width, height);
  cairo_pattern_add_color_stop_rgb(gradient, 0, colors[0][0], colors[0][1], colors[0][2]);
  cairo_pattern_add_color_stop_rgb(gradient, 1, colors[1][0], colors[1][1], colors[1][2]);
  cairo_set_source(cr, gradient);
  cairo_paint(cr);
  cairo_pattern_destroy(gradient);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
  cairo_set_line_width(cr, 6);
  cairo_rectangle(cr, 20, 20, width - 40, height - 40);
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  // Sizes and positions scale with the height. At 630 pixels the title is 45 pixels high with its
  // top at 75.6, and the first line is 70 pixels high with its top at 239.4.
  drawText(cr, title, height / 14.0, height * 0.12, width);
  drawText(cr, line1, height / 9.0, height * 0.38, width);
  drawText(cr, line2, height / 14.0, height * 0.62, width);
  cairo_destroy(cr);
  // The encoder reads the surface's own memory, so the surface is released only after this.
  std::string jpeg = jpegOf(surface, width, height);
  cairo_surface_destroy(surface);
  return jpeg;
}

ContentServerPeer::ContentServerPeer(HTTPPeer::Options options, std::string stateDirectory, ChangeLog log)
    : peer_(options), stateDirectory_(std::move(stateDirectory)), log_(std::move(log)) {
  // Runs before the routes are set, so no request is answered by these handlers until the saved
  // state is in place.
  load();
  peer_.route("/kavo/index.php", [this](const RecordedRequest& request) { return answer(request); });
  peer_.setDefault([this](const RecordedRequest& request) { return picture(request); });
}

void ContentServerPeer::load() {
  // An empty directory name means that everything stays in memory.
  if (stateDirectory_.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(stateDirectory_ + "/made", ec);
  // The device's state is the user's alone.
  for (const auto& folder : {stateDirectory_, stateDirectory_ + "/made"}) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  const std::string path = stateDirectory_ + "/state.json";
  // No file yet is the normal first start, and the members keep their initial values.
  if (!std::filesystem::exists(path)) return;
  ns::Error error;
  const auto state = ns::JSON::read(readAll(path), 0, &error);
  // Stops construction on a file that is not a JSON object; going on would let the next save()
  // overwrite it.
  if (!state || !state->isDictionary())
    throw std::runtime_error(path + " is not the server's state (" +
                             (state ? std::string("not an object") : error.description()) + "); it is left as it is");
  dispatch::MutexLock lock(mutex_);
  if ((*state)["username"].isString()) userName_ = (*state)["username"].stringValue();
  const ns::Value& collected = (*state)["collected"];
  // Entries that are not strings are dropped, and the saved order is kept.
  for (std::size_t i = 0; i < collected.size(); ++i)
    if (collected[i].isString()) collected_.push_back(collected[i].stringValue());
}

// Takes no lock itself: the caller must already hold mutex_, as the editUser and collect branches
// of answer() do. Contributions and the list of made addresses are not saved.
void ContentServerPeer::save() {
  if (stateDirectory_.empty()) return;
  ns::Value collected = ns::Value::array();
  for (const auto& id : collected_) collected.append(id);
  const ns::Value state = ns::Value::dictionary({{"username", userName_}, {"collected", std::move(collected)}});
  writeAll(stateDirectory_ + "/state.json", ns::JSON::write(state, ns::JSON::PrettyPrinted).value_or("{}"));
}

Reply ContentServerPeer::picture(const RecordedRequest& request) {
  const std::string prefix = "/made/";
  if (request.path.rfind(prefix, 0) != 0) return Reply::status(404);
  const std::string name = request.path.substr(prefix.size());
  // Has to come before the name is used in a file path below.
  if (!isPictureName(name)) return Reply::status(404);
  std::string jpeg;
  {
    // The lock covers only the lookup and the copy; the file is read without it.
    dispatch::MutexLock lock(mutex_);
    const auto it = pictures_.find(name);
    if (it != pictures_.end()) jpeg = it->second;
  }
  // With a state directory, start_qx puts pictures on disk and not in pictures_, so they are found
  // here, including those made by an earlier run.
  if (jpeg.empty() && !stateDirectory_.empty()) {
    try {
      jpeg = readAll(stateDirectory_ + "/made/" + name);
    } catch (const std::exception&) {
      return Reply::status(404);
    }
  }
  if (jpeg.empty()) return Reply::status(404);
  return Reply::ok(std::move(jpeg)).header("Content-Type", "image/jpeg");
}

std::string ContentServerPeer::siteAddress() const {
  std::string url = peer_.url("/");
  // Drops the trailing slash so that callers can append paths such as "/made/" plus a name.
  url.pop_back();
  return url;
}

// This and the getters below return copies made under the lock, so a test may call them while
// requests are being answered.
std::vector<ContentServerPeer::Contribution> ContentServerPeer::contributions() const {
  dispatch::MutexLock lock(mutex_);
  return contributions_;
}
std::vector<std::string> ContentServerPeer::collected() const {
  dispatch::MutexLock lock(mutex_);
  return collected_;
}
std::string ContentServerPeer::userName() const {
  dispatch::MutexLock lock(mutex_);
  return userName_;
}
std::size_t ContentServerPeer::madeCount() const {
  dispatch::MutexLock lock(mutex_);
  return made_.size();
}
std::vector<std::string> ContentServerPeer::madeAddresses() const {
  dispatch::MutexLock lock(mutex_);
  return made_;
}
// Affects only the reply to a successful editUser; the name is stored either way.
void ContentServerPeer::setNameReplyCarriesStatus(bool carries) {
  dispatch::MutexLock lock(mutex_);
  nameReplyCarriesStatus_ = carries;
}

// nullopt accepts new names, an empty string refuses them without a message, and any other text
// refuses them with that message.
void ContentServerPeer::setNameRefusal(std::optional<std::string> message) {
  dispatch::MutexLock lock(mutex_);
  nameRefusal_ = std::move(message);
}

void ContentServerPeer::setVersion(std::string version) {
  dispatch::MutexLock lock(mutex_);
  version_ = std::move(version);
}

// Tries the actions in turn. Each needs its own combination of action, letter case of m and c, and
// method; a request that fits none falls through to the 404 at the end.
Reply ContentServerPeer::answer(const RecordedRequest& request) {
  const auto query = fields(request.query);
  const std::string action = value(query, "a");
  // The comparison is case-sensitive: home/index and Home/Index are different addresses, and only
  // mycollect accepts both.
  const bool lower = value(query, "m") == "home" && value(query, "c") == "index";
  const bool upper = value(query, "m") == "Home" && value(query, "c") == "Index";
  const bool get = request.method == "GET";
  const auto form = fields(request.body);

  if (action == "test" && lower && !get) return json(ns::Value::dictionary({{"status", 1}, {"data", templates()}}));
  if (action == "mycollect" && (lower || upper) && !get) {
    dispatch::MutexLock lock(mutex_);
    // No favourites are answered with an empty value as data, not with an empty array.
    if (collected_.empty()) return json(ns::Value::dictionary({{"status", 1}, {"data", ns::Value()}}));
    ns::Value list = ns::Value::array();
    const ns::Value all = templates();
    // The outer loop runs over the favourites, so the reply has the order in which they were
    // added, not the catalogue's. An id without a template is left out.
    for (const auto& id : collected_) {
      for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i]["id"].stringValue() == id) list.append(all[i]);
    }
    return json(ns::Value::dictionary({{"status", 1}, {"data", list}}));
  }
  if (action == "getUserInfo" && upper && !get) {
    dispatch::MutexLock lock(mutex_);
    return json(ns::Value::dictionary({{"status", 1}, {"data", ns::Value::dictionary({{"username", userName_}})}}));
  }
  if (action == "hot" && upper && get) {
    ns::Value hot = ns::Value::array({"生日", "表白", "加班", "晚安", "新年", "加油"});
    return json(ns::Value::dictionary({{"status", 1}, {"data", hot}}));
  }
  if (action == "search" && upper && !get) {
    const std::string keyword = value(form, "keyword");
    ns::Value found = ns::Value::array();
    const ns::Value all = templates();
    for (std::size_t i = 0; i < all.size(); ++i) {
      // A keyword matches as part of a title or as a whole category: "快乐" finds two templates by
      // title, "表情" three by category. The check for an empty keyword is needed because find("")
      // would match every title.
      if (!keyword.empty() && (all[i]["title"].stringValue().find(keyword) != std::string::npos ||
                               all[i]["category"].stringValue() == keyword))
        found.append(all[i]);
    }
    return json(ns::Value::dictionary({{"status", 1}, {"data", found}}));
  }
  if (action == "editUser" && upper && !get) {
    dispatch::MutexLock lock(mutex_);
    // Decided before anything changes, so a refused name reaches neither userName_ nor the state
    // file.
    if (nameRefusal_) {
      ns::Value refusal = ns::Value::dictionary({{"status", 0}, {"data", ns::Value()}});
      if (!nameRefusal_->empty()) refusal.set("message", *nameRefusal_);
      return json(refusal);
    }
    userName_ = value(form, "username");
    save();
    if (log_) log_("name \"" + userName_ + "\"");
    if (!nameReplyCarriesStatus_) return json(ns::Value::dictionary({{"data", ns::Value()}}));
    return json(ns::Value::dictionary({{"status", 1}, {"data", ns::Value()}}));
  }
  if (action == "Version" && upper && !get) {
    dispatch::MutexLock lock(mutex_);
    // siteAddress() does not take mutex_, so it can be called while the lock is held here.
    return json(
        ns::Value::dictionary({{"status", 1},
                               {"data", ns::Value::dictionary({{"version", version_},
                                                               {"updateLog", "新版本" + version_ + ": 更多模板"},
                                                               {"download", siteAddress() + "/download"}})}}));
  }
  if (action == "collect" && upper && !get) {
    const std::string id = value(form, "mid");
    const std::size_t templateNumber = std::strtoul(id.c_str(), nullptr, 10);
    // Accepts only digits with a value from 1 to 12. "0", "13", "1a" and a missing mid all get
    // status 0.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || templateNumber < 1 ||
        templateNumber > std::size(kTemplates))
      return json(ns::Value::dictionary({{"status", 0}, {"data", ns::Value()}}));
    dispatch::MutexLock lock(mutex_);
    // Adding a favourite again still answers status 1 but stores, saves and logs nothing.
    if (std::find(collected_.begin(), collected_.end(), id) == collected_.end()) {
      collected_.push_back(id);
      save();
      if (log_) log_("favourite " + id);
    }
    return json(ns::Value::dictionary({{"status", 1}, {"data", ns::Value()}}));
  }
  if (action == "contribute" && upper && !get) {
    const auto boundary = multipartBoundary(request.header("Content-Type").value_or(""));
    // A missing boundary and a body that does not parse both leave parts empty and share the
    // format error below.
    const auto parts = boundary ? parseMultipart(request.body, *boundary) : std::nullopt;
    if (!parts) return json(ns::Value::dictionary({{"status", 0}, {"message", "投稿格式有误"}}));
    Contribution c;
    // Unknown part names are ignored, and when a name is repeated the last part wins.
    for (const auto& part : *parts) {
      if (part.name == "connect") c.connect = part.body;
      if (part.name == "description") c.description = part.body;
      if (part.name == "mime") c.mime = part.body;
      if (part.name == "img") {
        c.fileName = part.fileName.value_or("");
        c.contentType = part.contentType.value_or("");
        c.image = part.body;
      }
    }
    // The image alone decides: empty text fields are accepted, while a form without image bytes is
    // refused and not recorded.
    const bool complete = !c.image.empty();
    dispatch::MutexLock lock(mutex_);
    if (complete) {
      contributions_.push_back(c);
      if (log_)
        log_("contribution \"" + c.description + "\" from \"" + c.connect + "\", " + std::to_string(c.image.size()) +
             " bytes");
    }
    return json(ns::Value::dictionary(
        {{"status", complete ? 1 : 0}, {"message", complete ? "投稿成功，感谢您的参与" : "请选择一张图片"}}));
  }
  if (action == "start_qx" && lower && !get) {
    // atoi gives 0 for a missing or non-numeric id, and such ids use the first background, as id 1
    // does.
    const int id = std::atoi(value(form, "id").c_str());
    std::string jpeg =
        renderPicture(value(form, "title"), value(form, "text1"), value(form, "text2"), id > 0 ? id - 1 : 0);
    const std::string name = pictureName(jpeg);
    // Rendering and writing happen before the lock is taken, so other requests need not wait for
    // them. The file is written before the reply gives out its address.
    if (!stateDirectory_.empty()) writeAll(stateDirectory_ + "/made/" + name, jpeg);
    const std::string address = siteAddress() + "/made/" + name;
    dispatch::MutexLock lock(mutex_);
    // An equal picture already has this name, so emplace leaves the stored copy alone.
    if (stateDirectory_.empty()) pictures_.emplace(name, std::move(jpeg));
    // Added for every request, even when the address repeats, so madeCount() counts renderings and
    // not distinct pictures.
    made_.push_back(address);
    if (log_) log_("picture " + address);
    return json(ns::Value::dictionary({{"status", 1}, {"data", address}}));
  }
  return Reply::status(404);
}

// Needs no handler or lock, since the one reply is fixed when the route is set.
RestrictedHostPeer::RestrictedHostPeer(HTTPPeer::Options options) : peer_(options) {
  peer_.route("/apple.json", json(ns::Value::dictionary({{"status", 1}})));
}

std::string RestrictedHostPeer::siteAddress() const {
  std::string url = peer_.url("/");
  url.pop_back();
  return url;
}

}  // namespace testkit
