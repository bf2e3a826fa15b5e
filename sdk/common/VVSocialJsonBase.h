#pragma once

// What the share SDK's JSON parser and writer have in common: the trace of errors of the
// last run and the nesting limit.
//
// Each error of the trace is in the domain "com.vuved.JSON.ErrorDomain" with one of the
// codes below, its text under NSLocalizedDescription and, when the trace already held an
// error, the most recent earlier one under NSUnderlyingError. Observers of the key
// "errorTrace" are told of every change. A parser or writer serves one run at a time on
// one thread; make a fresh one for every conversion.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ns/Error.h"
#include "ns/KeyValueObserving.h"

inline constexpr const char* VVSocialJsonErrorDomain = "com.vuved.JSON.ErrorDomain";

enum VVSocialJsonErrorCode : std::int64_t {
  VVSocialJsonErrorUnsupported = 1,    // a value the writer cannot write
  VVSocialJsonErrorNumber = 2,         // a malformed number
  VVSocialJsonErrorParse = 3,          // a parse error
  VVSocialJsonErrorFragment = 4,       // the top level is not an array or object
  VVSocialJsonErrorControl = 5,        // an unescaped control character in a string
  VVSocialJsonErrorUnicode = 6,        // a broken \u escape
  VVSocialJsonErrorDepth = 7,          // the nesting limit
  VVSocialJsonErrorEscape = 8,         // an illegal escape
  VVSocialJsonErrorTrailingComma = 9,  // a comma before the closing bracket
  VVSocialJsonErrorGarbage = 10,       // text after the value
  VVSocialJsonErrorEndOfInput = 11,    // the input ended early
  VVSocialJsonErrorInput = 12,         // no input (or none in UTF-8)
};

class VVSocialJsonBase : public ns::KeyValueObserving {
public:
  static constexpr std::uint64_t kDefaultMaxDepth = 512;
  // However large maxDepth is (0 is "no limit"), nesting stops here, so that hostile input
  // cannot exhaust the stack of the recursive scanner and writer.
  static constexpr std::uint64_t kNestingCap = 2048;
  // The trace keeps the innermost errors; a failure deep in nested input would otherwise
  // add one error per level, each printing its whole chain of earlier errors.
  static constexpr std::size_t kMaxTraceLength = 16;

  VVSocialJsonBase() = default;

  // 0: no limit of the caller's own (kNestingCap still applies).
  std::uint64_t maxDepth() const { return maxDepth_; }
  void setMaxDepth(std::uint64_t maxDepth) { maxDepth_ = maxDepth; }

  // Errors of the last run, oldest (innermost) first; empty after a run without error.
  const std::vector<ns::Error>& errorTrace() const { return errorTrace_; }
  void addErrorWithCode(std::int64_t code, std::string description);
  void clearErrorTrace();

  ns::Value valueForKey(const std::string& key) const override;

protected:
  // Enters one level of nesting; false, after adding "Nested too deep", past the limit.
  [[nodiscard]] bool enterLevel();
  void leaveLevel() { --depth_; }
  std::uint64_t depth_ = 0;

private:
  std::uint64_t maxDepth_ = kDefaultMaxDepth;
  std::vector<ns::Error> errorTrace_;
};
