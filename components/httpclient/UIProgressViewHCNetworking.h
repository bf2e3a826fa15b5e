#pragma once

// A progress view that follows a task's bytes sent (upload) or received (download): every
// change of the count, with a known expected total above 0, sets the progress to their
// ratio asynchronously on the main queue, animated as asked; the observation ends when the
// task completes. Giving the same task twice observes it twice. The view is held weakly,
// so a view released before its task completes is simply no longer updated. Main thread
// only.

#include <memory>

#include "ns/url/URLSessionTask.h"
#include "ui/Indicators.h"

void setProgressWithUploadProgressOfTask(const std::shared_ptr<ui::ProgressView>& view,
                                         const std::shared_ptr<ns::URLSessionTask>& task, bool animated);
void setProgressWithDownloadProgressOfTask(const std::shared_ptr<ui::ProgressView>& view,
                                           const std::shared_ptr<ns::URLSessionTask>& task, bool animated);
