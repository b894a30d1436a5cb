import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// Help: how a first connection goes, this version and the latest release,
// and about the product.
Item {
    id: page
    readonly property var state: App.state
    HelpModel {
        id: help
    }

    PageTabs {
        anchors.fill: parent
        tabs: [
            {key: "how", icon: "help", label: "help.how"},
            {key: "update", icon: "download", label: "help.update"},
            {key: "about", icon: "info", label: "help.about"}
        ]
        current: help.firstTab

        TabBody {
            sourceComponent: PageBody {
                Label {
                    Layout.fillWidth: true
                    text: qsTr("how.intro")
                    font.pixelSize: 18
                    wrapMode: Text.Wrap
                }
                RowLayout {
                    spacing: 8
                    ThemeIcon {
                        iconName: "info"
                        color: Theme.primary
                    }
                    Label {
                        Layout.fillWidth: true
                        text: qsTr("how.noAccount")
                        wrapMode: Text.Wrap
                    }
                }
                Repeater {
                    model: [
                        {n: 1, icon: "computer"}, {n: 2, icon: "key"}, {n: 3, icon: "connect"},
                        {n: 4, icon: "shield"}, {n: 5, icon: "screen"}, {n: 6, icon: "end"}
                    ]
                    SettingsCard {
                        required property var modelData
                        inset: 12
                        RowLayout {
                            spacing: 12
                            Rectangle {
                                Layout.alignment: Qt.AlignTop
                                width: 28
                                height: 28
                                radius: 14
                                color: Theme.primaryContainer
                                Label {
                                    anchors.centerIn: parent
                                    text: modelData.n
                                    color: Theme.onPrimaryContainer
                                    font: Theme.titleFont
                                }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 4
                                RowLayout {
                                    spacing: 8
                                    ThemeIcon {
                                        iconName: modelData.icon
                                        Layout.preferredWidth: 18
                                        Layout.preferredHeight: 18
                                        // On the title's first line: a row
                                        // with a wrapped title kept a stale
                                        // height and pushed a centred icon
                                        // out of its card.
                                        Layout.alignment: Qt.AlignTop
                                        Layout.topMargin: 2
                                        color: Theme.primary
                                    }
                                    Label {
                                        Layout.fillWidth: true
                                        text: qsTr("how." + modelData.n + ".title")
                                        font: Theme.titleFont
                                        wrapMode: Text.Wrap
                                    }
                                }
                                Label {
                                    Layout.fillWidth: true
                                    text: qsTr("how." + modelData.n + ".text")
                                    wrapMode: Text.Wrap
                                }
                            }
                        }
                    }
                }
                Button {
                    objectName: "goRemote"
                    text: qsTr("how.goRemote")
                    icon.source: Theme.icon("screen")
                    highlighted: true
                    onClicked: page.state.go("remote")
                }
            }
        }

        TabBody {
            sourceComponent: PageBody {
                SettingsCard {
                    inset: 16
                    FieldLabel {
                        text: qsTr("update.thisVersion")
                    }
                    Label {
                        objectName: "thisVersion"
                        text: help.thisVersion
                        font.pixelSize: 22
                    }
                    RowLayout {
                        Layout.topMargin: 8
                        spacing: 8
                        ThemeIcon {
                            Layout.preferredWidth: Theme.iconSize
                            Layout.preferredHeight: Theme.iconSize
                            iconName: help.stateHighlighted ? "download" : "check"
                            color: help.stateHighlighted ? Theme.primary : Theme.onSurfaceVariant
                        }
                        Label {
                            objectName: "updateState"
                            Layout.fillWidth: true
                            text: help.stateText
                            wrapMode: Text.Wrap
                        }
                    }
                    Label {
                        visible: help.error !== ""
                        Layout.fillWidth: true
                        text: help.error
                        font.pixelSize: 12
                        wrapMode: Text.Wrap
                        color: Theme.error
                    }
                    Label {
                        visible: help.published !== ""
                        text: help.published
                        color: Theme.onSurfaceVariant
                    }
                    FieldLabel {
                        visible: help.notes !== ""
                        Layout.topMargin: 8
                        text: qsTr("update.notes")
                    }
                    TextEdit {
                        visible: help.notes !== ""
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        text: help.notes
                        color: Theme.onSurface
                        font: Theme.bodyFont
                    }
                    Flow {
                        Layout.fillWidth: true
                        Layout.topMargin: 8
                        spacing: 8
                        Button {
                            objectName: "checkNow"
                            text: qsTr("update.checkNow")
                            enabled: help.checkEnabled
                            onClicked: page.state.checkForUpdate()
                        }
                        Button {
                            objectName: "download"
                            visible: help.downloadText !== ""
                            text: help.downloadText
                            highlighted: true
                            onClicked: help.download()
                        }
                        Button {
                            objectName: "reinstall"
                            visible: help.reinstall
                            text: qsTr("update.reinstall")
                            flat: true
                            onClicked: help.download()
                        }
                    }
                    Label {
                        objectName: "noDownload"
                        visible: help.noDownload
                        Layout.fillWidth: true
                        text: qsTr("update.noDownload")
                        font.pixelSize: 12
                        wrapMode: Text.Wrap
                        color: Theme.onSurfaceVariant
                    }
                }
                ToggleTile {
                    Layout.fillWidth: true
                    title: qsTr("settings.checkUpdates")
                    checked: page.state.checkUpdates
                    onToggled: value => page.state.update({checkUpdates: value})
                }
                Label {
                    Layout.fillWidth: true
                    text: qsTr("update.how")
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    color: Theme.onSurfaceVariant
                }
            }
        }

        TabBody {
            sourceComponent: PageBody {
                RowLayout {
                    spacing: 16
                    BelvantorMark {
                        markWidth: 56
                    }
                    ColumnLayout {
                        spacing: 2
                        Label {
                            text: "Belvantor"
                            font.pixelSize: 22
                            font.weight: Font.DemiBold
                        }
                        Label {
                            text: help.aboutVersion
                            color: Theme.onSurfaceVariant
                        }
                    }
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: privacy.implicitHeight + 32
                    radius: Theme.cardRadius
                    color: Theme.primaryContainer
                    ColumnLayout {
                        id: privacy
                        anchors.fill: parent
                        anchors.margins: 16
                        spacing: 8
                        RowLayout {
                            spacing: 10
                            ThemeIcon {
                                iconName: "shield"
                                Layout.preferredWidth: 28
                                Layout.preferredHeight: 28
                                Layout.alignment: Qt.AlignTop
                                color: Theme.onPrimaryContainer
                            }
                            Label {
                                Layout.fillWidth: true
                                text: qsTr("about.privacyTitle")
                                font: Theme.titleFont
                                color: Theme.onPrimaryContainer
                                wrapMode: Text.Wrap
                            }
                        }
                        Repeater {
                            model: ["about.privacy1", "about.privacy2", "about.privacy3"]
                            RowLayout {
                                required property string modelData
                                spacing: 8
                                ThemeIcon {
                                    iconName: "check"
                                    Layout.preferredWidth: 18
                                    Layout.preferredHeight: 18
                                    Layout.alignment: Qt.AlignTop
                                    Layout.topMargin: 1
                                    color: Theme.onPrimaryContainer
                                }
                                Label {
                                    Layout.fillWidth: true
                                    text: qsTr(modelData)
                                    color: Theme.onPrimaryContainer
                                    wrapMode: Text.Wrap
                                }
                            }
                        }
                        Button {
                            objectName: "privacyLink"
                            text: qsTr("about.privacyLink")
                            flat: true
                            Material.foreground: Theme.onPrimaryContainer
                            onClicked: help.openLink(help.privacyPage)
                        }
                    }
                }
                SettingsCard {
                    inset: 16
                    Label {
                        text: qsTr("about.whatTitle")
                        font: Theme.titleFont
                    }
                    Repeater {
                        model: ["about.what", "about.noAccount", "about.free"]
                        Label {
                            required property string modelData
                            Layout.fillWidth: true
                            Layout.topMargin: 6
                            text: qsTr(modelData)
                            wrapMode: Text.Wrap
                        }
                    }
                }
                SettingsCard {
                    Repeater {
                        model: [
                            {title: "about.website", address: help.website},
                            {title: "about.policy", address: help.privacyPage}
                        ]
                        ItemDelegate {
                            required property var modelData
                            Layout.fillWidth: true
                            onClicked: help.openLink(modelData.address)
                            contentItem: RowLayout {
                                spacing: 12
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    Label {
                                        text: qsTr(modelData.title)
                                    }
                                    Label {
                                        text: modelData.address
                                        color: Theme.onSurfaceVariant
                                        font.pixelSize: 12
                                    }
                                }
                                ThemeIcon {
                                    iconName: "link"
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
