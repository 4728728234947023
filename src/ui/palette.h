// The application's colours, the X11 greys among them, which Qt does not know by name.
#pragma once

#include <QColor>

namespace tarnwick::palette {

// X11 greys, which Qt does not know by name: grayN is N % white.
inline QColor gray(int percent) {
  int v = (percent * 255 + 50) / 100;
  return QColor(v, v, v);
}

inline const QColor gray95 = gray(95);
inline const QColor gray90 = gray(90);
inline const QColor gray80 = gray(80);
inline const QColor gray75 = gray(75);
inline const QColor gray60 = gray(60);
inline const QColor gray50 = gray(50);
inline const QColor gray30 = gray(30);
inline const QColor gray25 = gray(25);
inline const QColor gray10 = gray(10);

}  // namespace tarnwick::palette
