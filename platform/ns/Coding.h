#pragma once

#include <string>
#include <vector>

namespace ns {

class KeyedArchiver;

// An object that writes itself into a keyed archive. A class that implements it derives
// from ns::Object as well (its className() is the name written to the archive) and, to be
// read back, registers a decoding function under that name with
// KeyedUnarchiver::registerClass; that function plays the part of initWithCoder.
//
//   class Point : public ns::Object, public ns::Coding {
//    public:
//     std::string className() const override { return "Point"; }
//     void encodeWithCoder(ns::KeyedArchiver& coder) const override {
//       coder.encodeDouble(x, "x");
//       coder.encodeDouble(y, "y");
//     }
//     static std::shared_ptr<Point> initWithCoder(ns::KeyedUnarchiver& coder) {
//       auto p = std::make_shared<Point>();
//       p->x = coder.decodeDouble("x");
//       p->y = coder.decodeDouble("y");
//       return p;
//     }
//     double x = 0, y = 0;
//   };
//   ns::KeyedUnarchiver::registerClass<Point>("Point");
class Coding {
public:
  virtual ~Coding() = default;

  virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;

  // The archive also records the class's ancestors, nearest first, so that a reader lacking
  // the class can fall back to one of them. The default is a direct subclass of NSObject.
  virtual std::vector<std::string> superclassNames() const { return {"NSObject"}; }
};

}  // namespace ns
