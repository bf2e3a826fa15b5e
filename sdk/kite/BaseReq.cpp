/*
 * Defines BaseReq's virtual destructor out of line, in one place.
 */
#include "kite/BaseReq.h"

BaseReq::~BaseReq() = default;
