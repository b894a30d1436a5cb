import QtQuick
import Belvantor.App

// Online or offline: a small filled circle, green or grey, and its word;
// no wider than it needs.
Row {
    id: root
    property bool online: false
    spacing: 6

    Rectangle {
        width: 8
        height: 8
        radius: 4
        anchors.verticalCenter: parent.verticalCenter
        color: root.online ? "#4CAF50" : "#9E9E9E"
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: root.online ? qsTr("presence.online") : qsTr("presence.offline")
        font: Theme.bodyFont
        color: Theme.onSurface
    }
}
