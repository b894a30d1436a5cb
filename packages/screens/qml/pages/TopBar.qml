import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// The strip at the top of the home screen: the brand, the remote tab,
// then the language, theme, notices, settings and profile buttons.
Item {
    id: bar
    implicitHeight: 56

    readonly property bool wide: width >= 440
    readonly property bool medium: width >= 380
    readonly property var state: App.state
    readonly property bool signedIn: state.signedIn && state.username !== null && state.username !== undefined
    readonly property int unread: state.unread

    TopBarState {
        id: logic
    }

    // The end edge of a panel lines up with its button's end edge; in a
    // right-to-left language that is the other side.
    function panelX(button, panelWidth) {
        return I18n.rtl ? 0 : button.width - panelWidth
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 4

        BelvantorMark {
            objectName: "barMark"
            markWidth: 30
        }
        Label {
            objectName: "barWordmark"
            visible: bar.wide
            text: "Belvantor"
            font.pixelSize: 19
            font.weight: Font.DemiBold
            color: Theme.onSurface
            Accessible.name: "Belvantor"
        }
        Item { implicitWidth: 14 - parent.spacing }

        Item {
            Layout.fillWidth: true
            implicitHeight: remoteTab.implicitHeight
            Button {
                id: remoteTab
                objectName: "barRemoteTab"
                readonly property bool selected: bar.state.section === "remote"
                anchors.left: parent.left
                // The icon alone is a square, not a button of the text's minimum width.
                implicitWidth: bar.medium ? Math.max(implicitBackgroundWidth + leftInset + rightInset,
                                                     implicitContentWidth + leftPadding + rightPadding)
                                          : 48
                width: Math.min(implicitWidth, parent.width)
                text: bar.medium ? qsTr("tab.remote") : ""
                display: bar.medium ? AbstractButton.TextBesideIcon : AbstractButton.IconOnly
                icon.source: Theme.icon("screen")
                flat: !selected
                highlighted: selected
                ToolTip.visible: hovered
                ToolTip.text: qsTr("tab.remote")
                Accessible.checked: selected
                onClicked: bar.state.go("remote")
            }
        }

        Button {
            id: languageButton
            objectName: "barLanguage"
            flat: true
            leftPadding: 8
            rightPadding: 8
            icon.source: Theme.icon("language")
            text: bar.wide ? logic.languageCode : ""
            display: bar.wide ? AbstractButton.TextBesideIcon : AbstractButton.IconOnly
            ToolTip.visible: hovered
            ToolTip.text: I18n.fill(qsTr("lang.tooltip"), {language: logic.languageName})
            onClicked: languagePanel.opened ? languagePanel.close() : languagePanel.open()

            Popup {
                id: languagePanel
                objectName: "languagePanel"
                width: 272
                x: bar.panelX(languageButton, width)
                y: languageButton.height + 6
                padding: 6
                background: Rectangle {
                    radius: 14
                    color: Theme.surfaceContainer
                    border.width: 1
                    border.color: Theme.outlineVariant
                }
                onOpened: {
                    search.text = ""
                    search.forceActiveFocus()
                }
                contentItem: ColumnLayout {
                    spacing: 6
                    TextField {
                        id: search
                        objectName: "languageSearch"
                        placeholderText: qsTr("lang.search")
                        Layout.fillWidth: true
                        onAccepted: if (logic.pickFirst(text)) languagePanel.close()
                    }
                    ListView {
                        id: languageList
                        objectName: "languageList"
                        Layout.fillWidth: true
                        Layout.preferredHeight: Math.max(120, Math.min(400, bar.Window.height - 160))
                        clip: true
                        model: (logic.showsSystem(search.text)
                                ? [{code: null, native: qsTr("lang.system"), english: logic.systemLanguageName}]
                                : []).concat(logic.languages(search.text))
                        delegate: ItemDelegate {
                            required property var modelData
                            required property int index
                            objectName: "languageRow" + index
                            width: languageList.width
                            text: modelData.native
                            icon.source: (modelData.code === null ? bar.state.language === null
                                                                  : bar.state.language === modelData.code)
                                         ? Theme.icon("check") : ""
                            ToolTip.visible: hovered
                            ToolTip.delay: 600
                            ToolTip.text: modelData.english
                            onClicked: {
                                logic.pick(modelData.code)
                                languagePanel.close()
                            }
                        }
                    }
                }
            }
        }

        ToolButton {
            objectName: "barTheme"
            implicitWidth: 40
            readonly property string mode: bar.state.themeMode
            readonly property string modeText: mode === "dark" ? qsTr("theme.dark")
                                             : mode === "light" ? qsTr("theme.light") : qsTr("theme.system")
            icon.source: Theme.icon(mode === "dark" ? "eyeOff" : mode === "light" ? "eye" : "theme")
            ToolTip.visible: hovered
            ToolTip.text: I18n.fill(qsTr("theme.tooltip"), {mode: modeText})
            onClicked: logic.nextTheme()
        }

        ToolButton {
            id: bell
            objectName: "barBell"
            implicitWidth: 40
            icon.source: Theme.icon("bell")
            // The one bell glyph of the table: unread ones tint it.
            icon.color: bar.unread > 0 ? Theme.primary : Theme.onSurfaceVariant
            ToolTip.visible: hovered
            ToolTip.text: bar.unread > 0 ? I18n.fill(qsTr("bell.tooltipUnread"), {n: bar.unread}) : qsTr("bell.tooltip")
            onClicked: {
                if (bellPanel.opened) {
                    bellPanel.close()
                } else {
                    bellPanel.open()
                    Qt.callLater(function() { bar.state.refreshNotices() })
                }
            }
            Rectangle {
                objectName: "barBadge"
                visible: bar.unread > 0
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 4
                height: 16
                width: Math.max(16, badgeText.implicitWidth + 8)
                radius: 8
                color: Theme.error
                Label {
                    id: badgeText
                    objectName: "barBadgeText"
                    anchors.centerIn: parent
                    text: logic.badge(bar.unread)
                    color: Theme.onError
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                }
            }

            Popup {
                id: bellPanel
                objectName: "bellPanel"
                width: 352
                x: bar.panelX(bell, width)
                y: bell.height + 6
                padding: 6
                background: Rectangle {
                    radius: 14
                    color: Theme.surfaceContainer
                    border.width: 1
                    border.color: Theme.outlineVariant
                }
                contentItem: ColumnLayout {
                    spacing: 4
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            text: qsTr("bell.title")
                            font.weight: Font.DemiBold
                            color: Theme.onSurface
                            Layout.fillWidth: true
                            leftPadding: 8
                        }
                        Button {
                            objectName: "bellMarkAll"
                            flat: true
                            enabled: bar.unread > 0
                            text: qsTr("bell.markAll")
                            onClicked: logic.markAllRead()
                        }
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 1
                        color: Theme.divider
                    }
                    Label {
                        objectName: "bellNone"
                        visible: bar.state.notices.length === 0
                        text: qsTr("bell.none")
                        color: Theme.onSurfaceVariant
                        horizontalAlignment: Text.AlignHCenter
                        Layout.fillWidth: true
                        topPadding: 24
                        bottomPadding: 24
                    }
                    ListView {
                        id: noticeList
                        visible: bar.state.notices.length > 0
                        Layout.fillWidth: true
                        Layout.preferredHeight: Math.min(320, contentHeight)
                        clip: true
                        model: bar.state.notices
                        delegate: ItemDelegate {
                            required property var modelData
                            required property int index
                            objectName: "notice" + index
                            width: noticeList.width
                            onClicked: logic.openNotice(modelData)
                            contentItem: RowLayout {
                                spacing: 12
                                ThemeIcon {
                                    iconName: modelData.local ? "info" : modelData.kind === "news" ? "mail" : "bell"
                                    color: modelData.read ? Theme.onSurfaceVariant : Theme.primary
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    Label {
                                        text: modelData.title
                                        font.weight: modelData.read ? Font.Normal : Font.DemiBold
                                        color: Theme.onSurface
                                        wrapMode: Text.Wrap
                                        Layout.fillWidth: true
                                    }
                                    Label {
                                        objectName: "noticeAge" + index
                                        text: (modelData.body !== "" ? modelData.body + "\n" : "") + logic.age(modelData.created)
                                        color: Theme.onSurfaceVariant
                                        wrapMode: Text.Wrap
                                        Layout.fillWidth: true
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }

        ToolButton {
            objectName: "barSettings"
            implicitWidth: 40
            readonly property bool selected: bar.state.section === "settings"
            icon.source: Theme.icon("settings")
            highlighted: selected
            Accessible.checked: selected
            ToolTip.visible: hovered
            ToolTip.text: qsTr("tab.settings")
            onClicked: bar.state.go("settings")
        }

        ToolButton {
            id: profile
            objectName: "barProfile"
            implicitWidth: 40
            icon.source: Theme.icon("account")
            icon.color: bar.signedIn ? Theme.primary : Theme.onSurfaceVariant
            highlighted: bar.state.section === "account" || bar.state.section === "help"
            ToolTip.visible: hovered
            ToolTip.text: bar.signedIn ? bar.state.username : qsTr("profile.tooltip")
            onClicked: profileMenu.open()
            Menu {
                id: profileMenu
                y: profile.height
                MenuItem {
                    objectName: "profileAccount"
                    text: bar.signedIn ? bar.state.username : qsTr("tab.signIn")
                    icon.source: Theme.icon(bar.signedIn ? "account" : "person")
                    onTriggered: bar.state.go("account")
                }
                MenuItem {
                    objectName: "profileHelp"
                    text: qsTr("tab.help")
                    icon.source: Theme.icon("help")
                    onTriggered: bar.state.go("help")
                }
            }
        }
    }
}
