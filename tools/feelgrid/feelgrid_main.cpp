// The tactile pad visualiser. With --simulate it also starts a simulated pad on a
// pseudo-terminal, lists it first and connects to it; every other argument goes to Qt.
// Without a display that can show an OpenGL window it says so and exits 1.
#include <QApplication>
#include <QOpenGLContext>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "hand/sensor/feelgrid.hpp"
#include "hand/sim/tactile_pad.hpp"

namespace {

constexpr const char* kUsage =
    "usage: feelgrid [--simulate] [Qt options]\n"
    "\n"
    "Shows the readings of the tactile pad (four three-axis sensors on a USB serial\n"
    "bridge): time curves, force glyphs, 3-D arrows and a dented surface. Pick the port\n"
    "and press 连接; the first ten packets form the zero baseline.\n"
    "\n"
    "  --simulate   start a simulated pad on a pseudo-terminal and connect to it\n"
    "  -h, --help   show this text and exit\n"
    "\n"
    "Qt's own options (for instance -platform xcb) are passed on. Needs a display\n"
    "with OpenGL (X11 or Wayland).\n";

bool names_platform(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
#if defined(__linux__)
    // Qt aborts when its platform cannot start (no display); with the offscreen platform
    // as the last choice it starts, and the check below tells the user instead.
    if (!names_platform(argc, argv)) {
        const char* chosen = std::getenv("QT_QPA_PLATFORM");
        std::string platforms = chosen && *chosen ? chosen : std::getenv("WAYLAND_DISPLAY") ? "wayland;xcb" : "xcb";
        if (platforms.find("offscreen") == std::string::npos) platforms += ";offscreen";
        ::setenv("QT_QPA_PLATFORM", platforms.c_str(), 1);
    }
#endif
    QApplication app(argc, argv);
    {
        const QString platform = QGuiApplication::platformName();
        QOpenGLContext probe;
        if (platform == QStringLiteral("offscreen") || platform == QStringLiteral("minimal") || !probe.create()) {
            std::fprintf(stderr,
                         "feelgrid: no usable display (Qt platform \"%s\", %s); the window needs X11 or "
                         "Wayland with OpenGL. Is DISPLAY set?\n",
                         platform.toLocal8Bit().constData(), probe.isValid() ? "OpenGL available" : "no OpenGL");
            return 1;
        }
    }
    const bool simulate = QApplication::arguments().contains(QStringLiteral("--simulate"));

    std::unique_ptr<hand::sim::TactilePad> pad;
    hand::sensor::TouchVizOptions options;
    if (simulate) {
        pad = std::make_unique<hand::sim::TactilePad>();
        pad->start();
        options.extra_ports.push_back(pad->port());
        std::fprintf(stderr, "simulated tactile pad on %s\n", pad->port().c_str());
    }
    hand::sensor::TouchViz window(options);
    window.show();
    if (simulate) window.toggle_conn();
    const int rc = QApplication::exec();
    window.close();  // stops the reader before the pad goes
    return rc;
}
