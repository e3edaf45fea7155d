#pragma once
// Every window of the desktop program that can be opened on its own, for the
// screenshot run (scripts/screenshots.sh) and the window tests. A new window adds one
// entry here: how to open it from the running program and how to close it again.

#include <QString>

#include <functional>
#include <vector>

class QWidget;

namespace cvx {

class DesktopProgram;

struct RegisteredWindow {
    QString name;                                   // the picture's file name, without ".png"
    std::function<QWidget*(DesktopProgram&)> open;  // shows it; returns what to photograph
    std::function<void(DesktopProgram&, QWidget*)> close;
};

const std::vector<RegisteredWindow>& RegisteredWindows();

} // namespace cvx
