import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// The account section: the sign-in form while nobody is signed in, else
// the account card, the computer book and the linked computers.
Item {
    id: page

    AccountState {
        id: account
    }

    Loader {
        anchors.fill: parent
        sourceComponent: account.signedIn ? signedIn : signInForm
    }

    Component {
        id: signInForm
        SignInForm {
            objectName: "signInPage"
        }
    }

    Component {
        id: signedIn
        Flickable {
            contentHeight: column.implicitHeight + 32
            clip: true
            ColumnLayout {
                id: column
                width: Math.min(parent.width - 32, 720)
                x: (parent.width - width) / 2
                y: 16
                spacing: 16

                PageCard {
                    Layout.fillWidth: true
                    ColumnLayout {
                        anchors.fill: parent
                        spacing: 10
                        RowLayout {
                            spacing: 12
                            Rectangle {
                                width: 44
                                height: 44
                                radius: 22
                                color: Theme.primaryContainer
                                ThemeIcon {
                                    anchors.centerIn: parent
                                    iconName: account.admin ? "shield" : "person"
                                    color: Theme.onPrimaryContainer
                                }
                            }
                            ColumnLayout {
                                spacing: 2
                                Label {
                                    objectName: "accountName"
                                    text: account.username
                                    font: Theme.titleFont
                                    color: Theme.onSurface
                                }
                                Label {
                                    objectName: "accountSubtitle"
                                    text: account.subtitle
                                    color: Theme.onSurfaceVariant
                                }
                            }
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 8
                            Button {
                                objectName: "accountChangePassword"
                                text: qsTr("account.changePassword")
                                icon.source: Theme.icon("key")
                                flat: true
                                onClicked: account.changePassword()
                            }
                            Button {
                                objectName: "accountProfile"
                                visible: account.onLink
                                text: qsTr("account.profile")
                                icon.source: Theme.icon("account")
                                flat: true
                                onClicked: account.openProfile()
                            }
                            Button {
                                objectName: "accountSignOut"
                                text: qsTr("account.signOut")
                                icon.source: Theme.icon("logout")
                                flat: true
                                onClicked: account.signOut()
                            }
                        }
                    }
                }
                Label {
                    text: qsTr("account.myComputers")
                    font: Theme.titleFont
                    color: Theme.onSurface
                }
                ComputerBook {
                    Layout.fillWidth: true
                }
                LinkedComputers {
                    Layout.fillWidth: true
                }
            }
        }
    }
}
