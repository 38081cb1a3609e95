// The fixed widget tree of the settings dialog, built in code.
#ifndef KORVO_SETTINGSDIALOGFORM_H
#define KORVO_SETTINGSDIALOGFORM_H

class QCheckBox;
class QDialog;
class QDialogButtonBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QScrollArea;
class QSpacerItem;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

// Holds one pointer per item, in creation order; owns nothing. The widgets belong to the dialog, the layouts
// and spacers to the layouts that hold them.
class SettingsDialogForm
{
public:
    QGridLayout* gridLayout = nullptr;
    QVBoxLayout* verticalLayout_7 = nullptr;
    QCheckBox* displaysUseOwnHostsCheckBox = nullptr;
    QGroupBox* hostAndPortGroupBox = nullptr;
    QVBoxLayout* verticalLayout_8 = nullptr;
    QStackedWidget* hostAndPortStackedWidget = nullptr;
    QWidget* tuioGlobalPage = nullptr;
    QVBoxLayout* verticalLayout_3 = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QLabel* label = nullptr;
    QLineEdit* tuioHostLineEdit = nullptr;
    QHBoxLayout* horizontalLayout_3 = nullptr;
    QLabel* label_2 = nullptr;
    QLineEdit* tuioPortLineEdit = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QWidget* tuioIndividualPage = nullptr;
    QVBoxLayout* verticalLayout_4 = nullptr;
    QScrollArea* tuioIndividualScrollArea = nullptr;
    QWidget* tuioIndividualScrollAreaContents = nullptr;
    QVBoxLayout* verticalLayout_5 = nullptr;
    QCheckBox* korvoPacketRateCheckBox = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QCheckBox* mouseEmulationCheckBox = nullptr;
    QGroupBox* mouseEmulationGroupBox = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* appListLabelWindows = nullptr;
    QSpacerItem* verticalSpacer = nullptr;
    QListWidget* appListWidget = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QPushButton* appPlusButton = nullptr;
    QPushButton* appMinusButton = nullptr;
    QSpacerItem* horizontalSpacer_2 = nullptr;
    QDialogButtonBox* buttonBox = nullptr;
    QPushButton* uninstallButton = nullptr;
    QSpacerItem* horizontalSpacer_3 = nullptr;

    // Builds the tree on dialog, sets the texts, wires the button box to accept/reject, shows the
    // per-display page and connects the dialog's on_<object>_<signal> slots by name.
    void setupUi(QDialog* dialog);
    // Sets every visible text through the translation context "SettingsDialog". Called only by setupUi.
    void retranslateUi(QDialog* dialog);
};

#endif
