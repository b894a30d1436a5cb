import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A tab's body: a vertical scroll area with 16 of space on every side,
// its column centred and at most 720 wide.
ScrollView {
    id: root
    default property alias content: column.data
    contentWidth: availableWidth
    contentHeight: column.implicitHeight + 32
    clip: true

    ColumnLayout {
        id: column
        width: Math.min(root.availableWidth - 32, 720)
        x: (root.availableWidth - width) / 2
        y: 16
        spacing: 12
    }
}
