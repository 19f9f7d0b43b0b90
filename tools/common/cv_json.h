// A text as a JSON string literal: quotes, backslashes and control bytes
// escaped, other bytes as they are (result files hold UTF-8 or plain bytes).
#ifndef CV_JSON_H
#define CV_JSON_H

#include <string>

std::string json_string(const std::string& s);

#endif
