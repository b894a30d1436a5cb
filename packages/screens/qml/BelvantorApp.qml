import QtQuick
import QtQuick.Controls.Material
import Belvantor.App

// The application's root: the theme over the whole tree, mirrored for a
// right-to-left language; the remote page until the shell takes its place.
Pane {
    id: root
    padding: 0
    LayoutMirroring.enabled: I18n.rtl
    LayoutMirroring.childrenInherit: true

    RemotePage {
        anchors.fill: parent
    }
    Overlays {
        anchors.fill: parent
    }
}
