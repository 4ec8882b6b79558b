// The tactile pad visualiser. With --simulate it also starts a simulated pad on a
// pseudo-terminal, lists it first and connects to it; every other argument goes to Qt.
#include <QApplication>
#include <QStringList>

#include <cstdio>
#include <memory>

#include "hand/sensor/feelgrid.hpp"
#include "hand/sim/tactile_pad.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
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
