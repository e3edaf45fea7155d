#pragma once
// The program's pictures, drawn rather than shipped: the program icon, the frames of
// the tray animation, the toolbar icons and the splash picture.

#include <QIcon>
#include <QList>
#include <QPixmap>

namespace cvx {

QIcon ProgramIcon();
QList<QIcon> TrayFrames(); // the animation's image list
QIcon ToolbarIcon(int index); // 0 monitor, 1 graph, 2 export, 3 reconnect
QPixmap SplashPicture(const QSize& size);

} // namespace cvx
