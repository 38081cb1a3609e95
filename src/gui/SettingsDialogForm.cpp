/*
 * Builds the widget tree of the settings dialog in code and leaves the loading and saving of
 * values to the dialog. setupUi creates the controls from the top down, names them, puts them into
 * nested layouts under one grid, has retranslateUi fill in the texts, and connects signals last.
 * The object names are a working part of this: the style sheet selects by them, and so does the
 * connection of the dialog's on_..._... slots. The widgets end up owned by the dialog, so the
 * pointers kept here are good only while it lives.
 */
#include "SettingsDialogForm.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaObject>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// Makes a size policy with no stretch that keeps the widget's present height-for-width flag. The
// flag is read from the widget itself, so the widget must exist already, and the call has to be
// evaluated before setSizePolicy replaces the old policy, as happens when it is passed as the
// argument.
QSizePolicy policy(QSizePolicy::Policy horizontal, QSizePolicy::Policy vertical, QWidget* widget)
{
    QSizePolicy sizePolicy(horizontal, vertical);
    sizePolicy.setHorizontalStretch(0);
    sizePolicy.setVerticalStretch(0);
    sizePolicy.setHeightForWidth(widget->sizePolicy().hasHeightForWidth());
    return sizePolicy;
}

} // namespace

// To be called once per dialog, because a widget accepts only one top-level layout. The slots are
// looked up in the dialog's own meta-object, so the object passed in has to be the one that
// declares them.
void SettingsDialogForm::setupUi(QDialog* dialog)
{
    // A name the caller has already given is kept.
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QString::fromUtf8("SettingsDialog"));
    dialog->setWindowModality(Qt::ApplicationModal);
    // Only a starting size; the layout may still enforce a larger minimum.
    dialog->resize(472, 472);

    // The grid has three columns. The row numbers used below (0, 8, 11, 18) fix only the order
    // from top to bottom; rows without an item take up no height.
    gridLayout = new QGridLayout(dialog);
    gridLayout->setObjectName(QString::fromUtf8("gridLayout"));

    verticalLayout_7 = new QVBoxLayout();
    verticalLayout_7->setSpacing(4);
    verticalLayout_7->setObjectName(QString::fromUtf8("verticalLayout_7"));
    // -1 leaves a margin at its default, so only the bottom margin is set here.
    verticalLayout_7->setContentsMargins(-1, -1, -1, 0);

    displaysUseOwnHostsCheckBox = new QCheckBox(dialog);
    displaysUseOwnHostsCheckBox->setObjectName(QString::fromUtf8("displaysUseOwnHostsCheckBox"));
    verticalLayout_7->addWidget(displaysUseOwnHostsCheckBox);

    hostAndPortGroupBox = new QGroupBox(dialog);
    hostAndPortGroupBox->setObjectName(QString::fromUtf8("hostAndPortGroupBox"));
    hostAndPortGroupBox->setSizePolicy(
        policy(QSizePolicy::Preferred, QSizePolicy::Expanding, hostAndPortGroupBox));
    // Without a title the group box serves just as a frame around the stack.
    hostAndPortGroupBox->setTitle(QString());

    verticalLayout_8 = new QVBoxLayout(hostAndPortGroupBox);
    verticalLayout_8->setSpacing(0);
    verticalLayout_8->setObjectName(QString::fromUtf8("verticalLayout_8"));
    verticalLayout_8->setContentsMargins(0, 0, 0, 0);

    // The stack's size hint covers both pages, so switching between them does not by itself ask
    // for a different dialog size.
    hostAndPortStackedWidget = new QStackedWidget(hostAndPortGroupBox);
    hostAndPortStackedWidget->setObjectName(QString::fromUtf8("hostAndPortStackedWidget"));
    hostAndPortStackedWidget->setSizePolicy(
        policy(QSizePolicy::Preferred, QSizePolicy::Expanding, hostAndPortStackedWidget));
    // The selectors use object names so that the rule stops at these four containers and the line
    // edits inside keep their normal background. The scroll area's contents need it because
    // QScrollArea::setWidget turns on background filling for them. Renaming one of the four means
    // changing it here too.
    hostAndPortStackedWidget->setStyleSheet(QString::fromUtf8("QWidget#tuioGlobalPage {\n"
                                                              "background-color:transparent;\n"
                                                              "}\n"
                                                              "QWidget#tuioIndividualPage {\n"
                                                              "background-color:transparent;\n"
                                                              "}\n"
                                                              "QWidget#tuioIndividualScrollArea {\n"
                                                              "background-color:transparent;\n"
                                                              "}\n"
                                                              "QWidget#tuioIndividualScrollAreaContents {\n"
                                                              "background-color:transparent;\n"
                                                              "}"));

    // Created without a parent; adding it to the stack further down hands over ownership. Being
    // added first makes it index 0.
    tuioGlobalPage = new QWidget();
    tuioGlobalPage->setObjectName(QString::fromUtf8("tuioGlobalPage"));

    verticalLayout_3 = new QVBoxLayout(tuioGlobalPage);
    verticalLayout_3->setObjectName(QString::fromUtf8("verticalLayout_3"));

    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QString::fromUtf8("horizontalLayout_2"));

    label = new QLabel(tuioGlobalPage);
    label->setObjectName(QString::fromUtf8("label"));
    // The vertical Maximum keeps the label from growing past its size hint when the page gets
    // taller.
    label->setSizePolicy(policy(QSizePolicy::Preferred, QSizePolicy::Maximum, label));
    label->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    horizontalLayout_2->addWidget(label);

    tuioHostLineEdit = new QLineEdit(tuioGlobalPage);
    tuioHostLineEdit->setObjectName(QString::fromUtf8("tuioHostLineEdit"));
    horizontalLayout_2->addWidget(tuioHostLineEdit);

    verticalLayout_3->addLayout(horizontalLayout_2);

    horizontalLayout_3 = new QHBoxLayout();
    horizontalLayout_3->setObjectName(QString::fromUtf8("horizontalLayout_3"));

    label_2 = new QLabel(tuioGlobalPage);
    label_2->setObjectName(QString::fromUtf8("label_2"));
    label_2->setSizePolicy(policy(QSizePolicy::Preferred, QSizePolicy::Maximum, label_2));
    label_2->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    horizontalLayout_3->addWidget(label_2);

    tuioPortLineEdit = new QLineEdit(tuioGlobalPage);
    tuioPortLineEdit->setObjectName(QString::fromUtf8("tuioPortLineEdit"));
    tuioPortLineEdit->setSizePolicy(policy(QSizePolicy::Minimum, QSizePolicy::Fixed, tuioPortLineEdit));
    // Limits the width to 80 pixels and leaves the height free, 16777215 being Qt's largest widget
    // size. The expanding spacer after the field takes the rest of the row, which keeps the field
    // next to its label.
    tuioPortLineEdit->setMaximumSize(QSize(80, 16777215));
    horizontalLayout_3->addWidget(tuioPortLineEdit);

    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_3->addItem(horizontalSpacer);

    verticalLayout_3->addLayout(horizontalLayout_3);

    hostAndPortStackedWidget->addWidget(tuioGlobalPage);

    // Added second, so this page has index 1, the one selected at the end of setupUi.
    tuioIndividualPage = new QWidget();
    tuioIndividualPage->setObjectName(QString::fromUtf8("tuioIndividualPage"));
    tuioIndividualPage->setSizePolicy(
        policy(QSizePolicy::Preferred, QSizePolicy::Expanding, tuioIndividualPage));

    verticalLayout_4 = new QVBoxLayout(tuioIndividualPage);
    verticalLayout_4->setSpacing(0);
    verticalLayout_4->setObjectName(QString::fromUtf8("verticalLayout_4"));
    verticalLayout_4->setSizeConstraint(QLayout::SetMinimumSize);
    verticalLayout_4->setContentsMargins(0, 0, 0, 0);

    tuioIndividualScrollArea = new QScrollArea(tuioIndividualPage);
    tuioIndividualScrollArea->setObjectName(QString::fromUtf8("tuioIndividualScrollArea"));
    tuioIndividualScrollArea->setSizePolicy(
        policy(QSizePolicy::Expanding, QSizePolicy::Expanding, tuioIndividualScrollArea));
    tuioIndividualScrollArea->setFrameShape(QFrame::NoFrame);
    // Lets the scroll area stretch its contents to the width of the viewport. The geometry given
    // to the contents below is therefore only provisional.
    tuioIndividualScrollArea->setWidgetResizable(true);

    tuioIndividualScrollAreaContents = new QWidget();
    tuioIndividualScrollAreaContents->setObjectName(QString::fromUtf8("tuioIndividualScrollAreaContents"));
    tuioIndividualScrollAreaContents->setGeometry(QRect(0, 0, 431, 80));
    tuioIndividualScrollAreaContents->setSizePolicy(
        policy(QSizePolicy::Preferred, QSizePolicy::Expanding, tuioIndividualScrollAreaContents));

    // The dialog appends one row group per display here.
    verticalLayout_5 = new QVBoxLayout(tuioIndividualScrollAreaContents);
    verticalLayout_5->setObjectName(QString::fromUtf8("verticalLayout_5"));
    // Ties the minimum size of the contents to that of the rows. As rows are added the contents
    // grow, and once they are taller than the viewport they scroll instead of being squeezed.
    verticalLayout_5->setSizeConstraint(QLayout::SetMinimumSize);

    // The layout is already installed on the contents at this point; Qt wants it there before
    // setWidget. The call also passes ownership to the scroll area.
    tuioIndividualScrollArea->setWidget(tuioIndividualScrollAreaContents);
    verticalLayout_4->addWidget(tuioIndividualScrollArea);

    hostAndPortStackedWidget->addWidget(tuioIndividualPage);

    verticalLayout_8->addWidget(hostAndPortStackedWidget);

    verticalLayout_7->addWidget(hostAndPortGroupBox);

    gridLayout->addLayout(verticalLayout_7, 0, 0, 1, 3);

    korvoPacketRateCheckBox = new QCheckBox(dialog);
    korvoPacketRateCheckBox->setObjectName(QString::fromUtf8("korvoPacketRateCheckBox"));
    // Row 11 places this box below the mouse emulation group in row 8, although it is created
    // earlier. Default tab order follows creation, not grid position, so the two differ unless the
    // tab stops are set explicitly.
    gridLayout->addWidget(korvoPacketRateCheckBox, 11, 0, 1, 2);

    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setSpacing(4);
    verticalLayout_2->setObjectName(QString::fromUtf8("verticalLayout_2"));

    mouseEmulationCheckBox = new QCheckBox(dialog);
    mouseEmulationCheckBox->setObjectName(QString::fromUtf8("mouseEmulationCheckBox"));
    verticalLayout_2->addWidget(mouseEmulationCheckBox);

    // A sibling of the check box above, not a checkable group, so ticking the box does not enable
    // or disable the group by itself.
    mouseEmulationGroupBox = new QGroupBox(dialog);
    mouseEmulationGroupBox->setObjectName(QString::fromUtf8("mouseEmulationGroupBox"));

    verticalLayout = new QVBoxLayout(mouseEmulationGroupBox);
    verticalLayout->setSpacing(0);
    verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
    verticalLayout->setContentsMargins(8, 4, 8, 8);

    appListLabelWindows = new QLabel(mouseEmulationGroupBox);
    appListLabelWindows->setObjectName(QString::fromUtf8("appListLabelWindows"));
    verticalLayout->addWidget(appListLabelWindows);

    verticalSpacer = new QSpacerItem(20, 2, QSizePolicy::Minimum, QSizePolicy::Fixed);
    verticalLayout->addItem(verticalSpacer);

    appListWidget = new QListWidget(mouseEmulationGroupBox);
    appListWidget->setObjectName(QString::fromUtf8("appListWidget"));
    // Several entries can be selected at once, while currentRowChanged reports just the current
    // row. Code that needs the whole selection has to ask the list for it.
    appListWidget->setSelectionMode(QAbstractItemView::ExtendedSelection);
    verticalLayout->addWidget(appListWidget);

    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setSpacing(12);
    horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));

    appPlusButton = new QPushButton(mouseEmulationGroupBox);
    appPlusButton->setObjectName(QString::fromUtf8("appPlusButton"));
    appPlusButton->setSizePolicy(policy(QSizePolicy::Minimum, QSizePolicy::Minimum, appPlusButton));
    // The Minimum policy would let the button grow with its row; this cap keeps it at 28 by 24 at
    // most.
    appPlusButton->setMaximumSize(QSize(28, 24));
    horizontalLayout->addWidget(appPlusButton);

    appMinusButton = new QPushButton(mouseEmulationGroupBox);
    appMinusButton->setObjectName(QString::fromUtf8("appMinusButton"));
    appMinusButton->setSizePolicy(policy(QSizePolicy::Minimum, QSizePolicy::Minimum, appMinusButton));
    appMinusButton->setMaximumSize(QSize(28, 24));
    horizontalLayout->addWidget(appMinusButton);

    horizontalSpacer_2 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout->addItem(horizontalSpacer_2);

    verticalLayout->addLayout(horizontalLayout);

    verticalLayout_2->addWidget(mouseEmulationGroupBox);

    gridLayout->addLayout(verticalLayout_2, 8, 0, 1, 3);

    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName(QString::fromUtf8("buttonBox"));
    // Save has the accept role and Cancel the reject role, which is what drives the two signals
    // connected below. Qt supplies both captions, so retranslateUi does not set them.
    buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Save);
    gridLayout->addWidget(buttonBox, 18, 2, 1, 1);

    // Kept outside the button box, so a click emits neither accepted nor rejected. The spacer in
    // column 1 holds it at the left, away from Save and Cancel.
    uninstallButton = new QPushButton(dialog);
    uninstallButton->setObjectName(QString::fromUtf8("uninstallButton"));
    gridLayout->addWidget(uninstallButton, 18, 0, 1, 1);

    horizontalSpacer_3 = new QSpacerItem(153, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    gridLayout->addItem(horizontalSpacer_3, 18, 1, 1, 1);

    retranslateUi(dialog);
    // accept() is virtual: the Save button reaches the dialog's own override.
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

    // Shows the page with a row per display. Nothing here links the page to
    // displaysUseOwnHostsCheckBox, so the dialog has to bring the two into step.
    hostAndPortStackedWidget->setCurrentIndex(1);

    // Matches slots named on_<object name>_<signal> to children found by object name, for example
    // on_appPlusButton_clicked to the clicked signal of appPlusButton. It must follow the naming
    // and parenting of the widgets, or they would not be found. Coming last, it also keeps the
    // changes made during setup from reaching those slots.
    QMetaObject::connectSlotsByName(dialog);
}

// Sets texts only and creates nothing, so it can be run again after a language change without
// touching what the user has entered. It needs the widgets to exist.
void SettingsDialogForm::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("SettingsDialog", "Korvo TUIO Settings"));
    displaysUseOwnHostsCheckBox->setText(
        QCoreApplication::translate("SettingsDialog", "Each display has its own TUIO host and port"));
    hostAndPortGroupBox->setTitle(QString());
    label->setText(QCoreApplication::translate("SettingsDialog", "Global TUIO server host:"));
    label_2->setText(QCoreApplication::translate("SettingsDialog", "Global TUIO server port:"));
    // The adjoining literals form one string, and that whole string together with the context
    // "SettingsDialog" is the translation key. Changing any piece loses the existing translation,
    // and the English source text is shown instead.
    korvoPacketRateCheckBox->setToolTip(QCoreApplication::translate(
        "SettingsDialog",
        "When unchecked, TUIO packets will be sent out at a standard rate of 60 per second. When "
        "checked, packets will be sent out as soon as any data is received from the Korvo that "
        "updates the position of a touch."));
    korvoPacketRateCheckBox->setText(
        QCoreApplication::translate("SettingsDialog", "Send TUIO packets at same rate as Korvo"));
    mouseEmulationCheckBox->setToolTip(QCoreApplication::translate(
        "SettingsDialog",
        "When checked, Korvo mouse emulation will be enabled, causing touches to produce mouse "
        "clicks."));
    mouseEmulationCheckBox->setText(QCoreApplication::translate("SettingsDialog", "Enable Mouse Emulation"));
    appListLabelWindows->setText(QCoreApplication::translate(
        "SettingsDialog", "Turn off mouse emulation when these applications are in front:"));
    appListWidget->setToolTip(QCoreApplication::translate(
        "SettingsDialog",
        "When one of the applications in this list is active and the frontmost application, "
        "mouse emulation will be automatically disabled.\n"
        "On Wayland desktops that name windows only by app_id, an application matches by its app_id or by "
        "the command of its desktop file."));
    appPlusButton->setText(QCoreApplication::translate("SettingsDialog", "+"));
    appMinusButton->setText(QCoreApplication::translate("SettingsDialog", "-"));
    uninstallButton->setText(QCoreApplication::translate("SettingsDialog", "Uninstall"));
}
