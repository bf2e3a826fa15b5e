/*
 * Keeps the error trace as a chain, each new error wrapping the one before it, and counts nesting
 * so that going too deep becomes such an error.
 */
#include "common/VVSocialJsonBase.h"

#include <memory>

void VVSocialJsonBase::addErrorWithCode(std::int64_t code, std::string description) {
  // Once the trace is full, later errors are dropped and observers hear nothing.
  if (errorTrace_.size() >= kMaxTraceLength) return;
  ns::Error error = ns::Error::withDescription(VVSocialJsonErrorDomain, code, std::move(description));
  if (!errorTrace_.empty()) error = error.withUnderlyingError(errorTrace_.back());
  changeValueForKey("errorTrace", [&] { errorTrace_.push_back(std::move(error)); });
}

void VVSocialJsonBase::clearErrorTrace() {
  if (errorTrace_.empty()) return;
  changeValueForKey("errorTrace", [&] { errorTrace_.clear(); });
}

ns::Value VVSocialJsonBase::valueForKey(const std::string& key) const {
  if (key != "errorTrace" || errorTrace_.empty()) return ns::Value();
  ns::Array trace;
  for (const auto& error : errorTrace_) trace.emplace_back(std::make_shared<ns::Error>(error));
  return ns::Value(std::move(trace));
}

// The depth rises even on refusal, so either result needs a leaveLevel() to balance it. A
// maxDepth_ of 0 or 5000 gives 2048.
bool VVSocialJsonBase::enterLevel() {
  ++depth_;
  const std::uint64_t limit = maxDepth_ == 0 || maxDepth_ > kNestingCap ? kNestingCap : maxDepth_;
  if (depth_ > limit) {
    addErrorWithCode(VVSocialJsonErrorDepth, "Nested too deep");
    return false;
  }
  return true;
}
