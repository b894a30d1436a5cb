import QtQuick
import QtQuick.Controls.Material
import Belvantor.App

// The remote page: this computer's card and the control card, or the
// session view while a session shows its screen.
Item {
    Label {
        anchors.centerIn: parent
        text: qsTr("host.title")
    }
}
