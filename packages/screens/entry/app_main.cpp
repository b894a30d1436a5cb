// data/app.so: the application that the program runs.

#include <bv/screens/assets.hpp>
#include <bv/screens/entry.hpp>

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Belvantor_AppPlugin)

// The program's arguments reach the application and are not used.
extern "C" __attribute__((visibility("default"))) void bv_app_main(bv::program::Engine& engine,
                                                                   const std::vector<std::string>&) {
    bv::screens::start_application(engine, bv::app::AppSetup::defaults(bv::screens::resource_assets()));
}
