/*
 * Defines BaseResp's virtual destructor out of line, in one place.
 */
#include "kite/BaseResp.h"

BaseResp::~BaseResp() = default;
