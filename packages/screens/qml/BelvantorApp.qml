import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Belvantor.App

// The application's root: the theme of the state's mode over the whole
// tree (stock controls take its roles through the Material style), the
// body type as the tree's font, mirrored for a right-to-left language (the
// window's dialogs too), and the shell in it. The program titles the window "Belvantor".
Pane {
    id: root
    padding: 0
    LayoutMirroring.enabled: I18n.rtl
    LayoutMirroring.childrenInherit: true
    // The window's overlay, once the root is in its window. The dialogs
    // over the window lie there, outside this tree: it turns with the tree.
    readonly property Item overlay: Window.window ? Overlay.overlay : null

    Binding {
        target: Theme
        property: "mode"
        value: App.state.themeMode
    }
    Binding {
        target: root.overlay
        property: "LayoutMirroring.enabled"
        value: I18n.rtl
    }
    Binding {
        target: root.overlay
        property: "LayoutMirroring.childrenInherit"
        value: true
    }

    font: Theme.bodyFont
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.surface
    Material.foreground: Theme.onSurface

    Home {
        anchors.fill: parent
    }
    Overlays {
        anchors.fill: parent
    }
}
