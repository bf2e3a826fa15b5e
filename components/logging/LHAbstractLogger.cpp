/*
 * Gives a logger its serial queue and carries changes of its settings there. A change travels as a
 * closure through "log.hub" and then the logger's queue, holding the logger only weakly on the
 * way.
 */
#include "logging/LHAbstractLogger.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

std::shared_ptr<LHLogFormatter> LHAbstractLogger::logFormatter() {
  return readSetting([this] { return formatter_; });
}

void LHAbstractLogger::setLogFormatter(std::shared_ptr<LHLogFormatter> formatter) {
  // The false argument queues the change even from the logger's own queue, so a formatter is not
  // replaced in the middle of its own call.
  changeSetting(
      [this, formatter = std::move(formatter)] {
        if (formatter == formatter_) return;
        if (formatter_) formatter_->willRemoveFromLogger(*this);
        formatter_ = formatter;
        if (formatter_) formatter_->didAddToLogger(*this);
      },
      false);
}

std::optional<std::string> LHAbstractLogger::loggerName() {
  // typeid sees the dynamic type, so during a base constructor it names the base. The demangled
  // text comes from malloc, hence the free.
  const char* mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return std::string(status == 0 && demangled ? demangled.get() : mangled);
}

dispatch::Queue LHAbstractLogger::loggerQueue() {
  std::call_once(queueOnce_, [this] {
    queue_ = dispatch::Queue::serial(loggerName().value_or(std::string()));
    queue_.setSpecific(this, this);
  });
  return queue_;
}

bool LHAbstractLogger::isOnGlobalLoggingQueue() const { return LHLog::isOnGlobalLoggingQueue(); }

bool LHAbstractLogger::isOnInternalLoggerQueue() { return loggerQueue().isCurrent(); }

void LHAbstractLogger::changeSetting(std::function<void()> fn, bool immediateOnLoggerQueue) {
  dispatch::Queue queue = loggerQueue();
  if (immediateOnLoggerQueue && queue.isCurrent()) {
    fn();
    return;
  }
  // Empty until a shared_ptr owns the logger, so a change queued from a constructor would be
  // dropped.
  std::weak_ptr<LHAbstractLogger> weak = weak_from_this();
  LHLog::queueOnLoggingQueue([queue, weak, fn = std::move(fn)] {
    queue.async([weak, fn] {
      if (auto self = weak.lock()) fn();
    });
  });
}

LHLogText LHAbstractLogger::textForMessage(const LHLogMessage& logMessage) const {
  if (formatter_) return formatter_->formatLogMessage(logMessage);
  return logMessage.logMsgText();
}
