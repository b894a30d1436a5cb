import QtQuick
import Belvantor.App

// The brand mark at `markWidth`, 168.16 x width / 246 high, in the palette
// of the theme's brightness.
MarkItem {
    dark: Theme.dark
}
