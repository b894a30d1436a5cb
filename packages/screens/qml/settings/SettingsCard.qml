import QtQuick
import QtQuick.Layouts
import Belvantor.App

// A card of the settings and help pages: its rows in a column, on the
// container colour, with the theme's corners and (light) edge.
Rectangle {
    default property alias rows: column.data
    property real inset: 0
    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 2 * inset
    radius: Theme.cardRadius
    color: Theme.surfaceContainerLow
    border.width: Theme.cardBorderWidth
    border.color: Theme.cardBorder

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: parent.inset
        spacing: parent.inset > 0 ? 4 : 0
    }
}
