import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Belvantor.App

// A dialog over the whole window, centred, in the theme. The window's
// overlay lies outside the root, where the theme's roles are set on the
// Material style, so a dialog there sets them itself. It is set apart by
// its tonal surface, not a shadow: the software scene graph draws no
// shadow, and then not the surface either.
Dialog {
    parent: Overlay.overlay
    anchors.centerIn: parent
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.surfaceContainerHigh
    Material.foreground: Theme.onSurface
    Material.elevation: 0
}
