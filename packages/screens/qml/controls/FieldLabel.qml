import QtQuick
import Belvantor.App

// The label above a form field or a value: upper case, 12 px, semi-bold,
// spaced, in the muted text colour.
Text {
    font.family: Theme.bodyFont.family
    font.pixelSize: 12
    font.weight: Font.DemiBold
    font.letterSpacing: 0.8
    font.capitalization: Font.AllUppercase
    color: Theme.onSurfaceVariant
}
