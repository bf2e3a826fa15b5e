// Keyed-archive reader: any bytes give an object or an error; no input crashes, loops or
// expands without bound. What it reads archives again.
#include <cstdlib>
#include <memory>

#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"

namespace {

// Gives the archive one field for each coder call used here. As child is an untyped value, an Item
// can hold another Item, so nested objects are reached as well.
class Item : public ns::Object, public ns::Coding {
public:
  std::string className() const override { return "FuzzItem"; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override {
    coder.encodeInt32(count, "count");
    coder.encodeDouble(weight, "weight");
    coder.encodeBool(flag, "flag");
    coder.encodeObject(name, "name");
    coder.encodeObject(child, "child");
    coder.encodeURL(link, "link");
  }
  // The keys and types must mirror encodeWithCoder, or a field written there would not be found
  // again here.
  static std::shared_ptr<Item> initWithCoder(ns::KeyedUnarchiver& coder) {
    auto item = std::make_shared<Item>();
    item->count = coder.decodeInt32("count");
    item->weight = coder.decodeDouble("weight");
    item->flag = coder.decodeBool("flag");
    item->name = coder.decodeObject("name");
    item->child = coder.decodeObject("child");
    item->link = coder.decodeURL("link");
    return item;
  }
  std::int32_t count = 0;
  double weight = 0;
  bool flag = false;
  ns::Value name, child;
  std::optional<ns::URL> link;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The static's initializer runs once per process, ahead of the first unarchiving, so the class
  // name is known by then and later inputs don't register it again.
  static const bool registered = [] {
    ns::KeyedUnarchiver::registerClass<Item>("FuzzItem");
    return true;
  }();
  (void)registered;
  ns::Error error;
  auto value = ns::KeyedUnarchiver::unarchivedObject(ns::Data(data, size), {"FuzzItem"}, &error);
  if (!value) {
    // A refusal must carry this one code; any other, including an error left unset, aborts.
    if (error.code() != 4864) std::abort();
    return 0;
  }
  // Runs encodeWithCoder on the Items that were decoded. Only success is required; the new archive
  // is not compared with the input.
  if (!ns::KeyedArchiver::archivedData(*value)) std::abort();
  return 0;
}
