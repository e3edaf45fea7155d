#pragma once
// The console's style sheet and script, served as files of their own: the pages carry
// no inline script, so the Content-Security-Policy can forbid it.

#include <string>

namespace cvx {

const std::string& ConsoleCss();
const std::string& ConsoleJs();

} // namespace cvx
