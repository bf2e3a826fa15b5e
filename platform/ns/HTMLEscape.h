// Text made safe to stand in HTML content or in a quoted attribute value.
#pragma once

#include <string>
#include <string_view>

namespace ns {

// & < > " and ' as &amp; &lt; &gt; &quot; &#39;; everything else as it is.
std::string escapingHTML(std::string_view text);

}  // namespace ns
