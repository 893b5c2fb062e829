#include "editor/mirelane_editor.h"

void MirelaneEditor::timerCallback()
{
    if (overlayMode != overlayShownMode)
    {
        overlayShownMode = overlayMode;
        aboutOverlay.setVisible(overlayMode == 4);
    }
    repaint();
}
