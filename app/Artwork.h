// The program's pictures, drawn at run time so that no image files ship with it.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace app {

QPixmap BannerPicture(int width, int height);
QPixmap FarewellPicture(int width, int height);
QIcon ProgramIcon();

}  // namespace app
