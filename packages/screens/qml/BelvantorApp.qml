import QtQuick
import QtQuick.Controls.Material
import Belvantor.App

// The application's root: the theme over the whole tree, mirrored for a
// right-to-left language.
Pane {
    id: root
    padding: 0
    LayoutMirroring.enabled: I18n.rtl
    LayoutMirroring.childrenInherit: true

    Label {
        anchors.centerIn: parent
        text: qsTr("host.title")
    }
}
