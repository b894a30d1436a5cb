import QtQuick
import QtQuick.Controls.Material
import Belvantor.App

// What the pages show over the window: short messages and the shared
// dialogs.
Item {
}
