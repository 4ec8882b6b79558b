// The tactile pad visualiser. With --simulate it also starts a simulated pad on a
// pseudo-terminal, lists it first and connects to it; Qt's own options are passed on to
// Qt, and any other argument is refused with the usage (exit 2).
// Without a display that can show an OpenGL window it says so and exits 1, whatever
// platform plugin or display was asked for: Qt's fatal start-up errors end in exit 1.
#include <QApplication>
#include <QOpenGLContext>
#include <QStringList>

#include <array>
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
    "Qt's own options (for instance -platform xcb, -style fusion, -reverse) are passed\n"
    "on. Needs a display with OpenGL (X11 or Wayland).\n";

// Qt's command-line options (QGuiApplication, QApplication and the X11 plugin), with one
// or two leading dashes as Qt takes them: those that take the next argument as their
// value, the flags, and those that also take "=value".
constexpr std::array<std::string_view, 18> kQtValueOptions{
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
    "qwindowtitle", "session", "display", "geometry", "title", "name", "visual", "ncols", "cmap", "style",
    "stylesheet", "fontengine"};
constexpr std::array<std::string_view, 6> kQtFlags{"reverse", "widgetcount", "nograb", "dograb", "sync",
                                                   "testability"};
constexpr std::array<std::string_view, 3> kQtEqualsOptions{"style", "stylesheet", "qmljsdebugger"};

enum class Args { RUN, HELP, BAD };

// Checks the command line before Qt sees it; `simulate` tells whether --simulate was given.
Args check_args(int argc, char** argv, bool& simulate) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--help" || arg == "-h") return Args::HELP;
        if (arg == "--simulate") {
            simulate = true;
            continue;
        }
        std::string_view name = arg;
        if (name.starts_with("--")) name.remove_prefix(2);
        else if (name.starts_with("-")) name.remove_prefix(1);
        else name = {};
        const auto eq = name.find('=');
        const std::string_view key = name.substr(0, eq);
        bool known = false;
        if (eq != std::string_view::npos) {
            for (std::string_view o : kQtEqualsOptions) known = known || key == o;
        } else {
            for (std::string_view o : kQtFlags) known = known || key == o;
            for (std::string_view o : kQtValueOptions)
                if (key == o) {
                    known = true;
                    if (++i >= argc) {
                        std::fprintf(stderr, "feelgrid: option %s needs a value\n", argv[i - 1]);
                        return Args::BAD;
                    }
                }
        }
        if (!known) {
            std::fprintf(stderr, "feelgrid: unknown option or argument '%s'\n", argv[i]);
            return Args::BAD;
        }
    }
    return Args::RUN;
}

[[noreturn]] void no_display(const char* detail) {
    std::fprintf(stderr,
                 "feelgrid: no usable display (%s); the window needs X11 or Wayland with OpenGL. "
                 "Is DISPLAY set?\n",
                 detail);
    std::fflush(nullptr);
    std::_Exit(1);
}

// While Qt starts, a platform plugin that cannot start ends the program through qFatal,
// which aborts: turned into the message above and exit 1.
void startup_messages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        const QString first = text.section(QLatin1Char('\n'), 0, 0).trimmed();
        no_display(("Qt: " + first).toLocal8Bit().constData());
    }
    std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, text).toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
    bool simulate = false;
    switch (check_args(argc, argv, simulate)) {
    case Args::HELP:
        std::fputs(kUsage, stdout);
        return 0;
    case Args::BAD:
        std::fputs(kUsage, stderr);
        return 2;
    case Args::RUN:
        break;
    }
#if defined(__linux__)
    // With no platform asked for, the offscreen platform is the last choice, so that a
    // missing display is told by the check below rather than by Qt.
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    bool named = chosen && *chosen;
    for (int i = 1; i < argc; ++i)
        named = named || std::strncmp(argv[i], "-platform", 9) == 0 || std::strncmp(argv[i], "--platform", 10) == 0;
    if (!named) ::setenv("QT_QPA_PLATFORM", std::getenv("WAYLAND_DISPLAY") ? "wayland;xcb;offscreen" : "xcb;offscreen", 1);
#endif
    const QtMessageHandler previous = qInstallMessageHandler(startup_messages);
    QApplication app(argc, argv);
    {
        const QString platform = QGuiApplication::platformName();
        QOpenGLContext probe;
        if (platform == QStringLiteral("offscreen") || platform == QStringLiteral("minimal") || !probe.create()) {
            const std::string detail = "Qt platform \"" + platform.toStdString() + "\", " +
                                       (probe.isValid() ? "OpenGL available" : "no OpenGL");
            no_display(detail.c_str());
        }
    }
    qInstallMessageHandler(previous);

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
