import QtQuick
import QtQuick.Controls.Material
import Belvantor.App

// The application's root: the theme of the state's mode over the whole
// tree (stock controls take its roles through the Material style), the
// body type as the tree's font, mirrored for a right-to-left language, and
// the shell in it. The program titles the window "Belvantor".
Pane {
    id: root
    padding: 0
    LayoutMirroring.enabled: I18n.rtl
    LayoutMirroring.childrenInherit: true

    Binding {
        target: Theme
        property: "mode"
        value: App.state.themeMode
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
