/*
 * Builds a top-level window that displays a fixed piece of rich text, the program's release notes,
 * in a read-only text view filling the whole window. The window's constructor allocates a form
 * object and passes itself in; the form creates the widgets as descendants of the window, then
 * fills in the title and the text. The form keeps plain pointers to those widgets while Qt's
 * parent-child tree owns them, so the destructor has just the form to free. Nothing here shows the
 * window: the main widget constructs it on the first request, then shows and raises it.
 */
#include "ChangeHistoryWindow.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTextEdit>
#include <QVBoxLayout>

// Expects a non-null window and one call per form. A second call would overwrite the stored
// pointers with a new set of widgets and replace the window's central widget. The order matters:
// widgets first, then their texts, then the connection by name, since each later step uses what
// the earlier ones made.
void ChangeHistoryWindowForm::setupUi(QMainWindow* window)
{
    // A name set before this call is kept. A window coming straight from the constructor below has
    // none yet, so it gets "ChangeHistoryWindow".
    if (window->objectName().isEmpty())
        window->setObjectName(QString::fromUtf8("ChangeHistoryWindow"));
    // This is a starting size and not a limit: the user can resize the window. As it is set during
    // construction alone, reopening the same window does not bring it back to 453 by 361.
    window->resize(453, 361);
    // QMainWindow lays out its own bars and docks, so contents go into a central widget instead of
    // a layout set on the window itself.
    centralwidget = new QWidget(window);
    centralwidget->setObjectName(QString::fromUtf8("centralwidget"));
    // Passing the widget to the layout's constructor installs the layout on it, so no setLayout
    // call is needed.
    verticalLayout = new QVBoxLayout(centralwidget);
    verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
    // Without this the style's default margins would leave an empty border around the text.
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    textEdit = new QTextEdit(centralwidget);
    textEdit->setObjectName(QString::fromUtf8("textEdit"));
    // Blocks typing, while the text can still be scrolled, selected and copied.
    textEdit->setReadOnly(true);
    verticalLayout->addWidget(textEdit);
    // The window takes ownership here, so the central widget goes with it, and the layout and the
    // text view go with the central widget.
    window->setCentralWidget(centralwidget);

    // Must come after textEdit is created, because it writes through that pointer, which is
    // nullptr until then.
    retranslateUi(window);

    // Looks for slots of the window named on_<object name>_<signal> and connects them to the
    // matching objects, which is why the objects are created and named before this point. The
    // window class declares no such slot, so at present this connects nothing; one added later
    // would be picked up here.
    QMetaObject::connectSlotsByName(window);
}

// Sets the visible texts and can be called again after setupUi, but setHtml replaces the whole
// document, so the scroll position and any selection are lost. The notes are one string literal in
// many pieces, joined by the compiler: a new piece takes no comma after it. Releases run newest
// first, each a bold heading, one paragraph per change and an empty paragraph as spacer; the
// spans' 11pt overrides the body's 13pt.
void ChangeHistoryWindowForm::retranslateUi(QMainWindow* window)
{
    // The source text is itself the lookup key, under the context "ChangeHistoryWindow", and is
    // returned unchanged when no translation matches. The title and the notes are separate keys.
    // The notes are a single key, so editing any word in them or adding a release makes an
    // existing translation of them stop matching.
    window->setWindowTitle(QCoreApplication::translate("ChangeHistoryWindow", "Korvo TUIO Change History"));
    // clang-format off
    textEdit->setHtml(QCoreApplication::translate("ChangeHistoryWindow",
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" \"http://www.w3.org/TR/REC-html40/strict.dtd\">\n"
        "<html><head><meta name=\"qrichtext\" content=\"1\" /><style type=\"text/css\">\n"
        "p, li { white-space: pre-wrap; }\n"
        "</style></head><body style=\" font-family:'.Lucida Grande UI'; font-size:13pt; font-weight:400; font-style:normal;\">\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt; font-weight:600;\">Release 2.0.7 - 23 Februrary, 2014</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- (OS X only) Settings window now remembers &quot;Hide mouse cursor during touches&quot; setting</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- (OS X only) When &quot;Hide mouse cursor&quot; is enabled, cursor is no longer shown when a touch is released while mouse emulation is on</span></p>\n"
        "<p style=\"-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px; font-family:'Lucida Grande'; font-size:11pt;\"><br /></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt; font-weight:600;\">Release 2.0.6 - 19 January, 2014</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- Can now configure different hosts and ports for each display</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- Fixed crash when TUIO server fails to initialize properly</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- Built using Qt 5</span></p>\n"
        "<p style=\"-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px; font-family:'Lucida Grande'; font-size:11pt;\"><br /></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt; font-weight:600;\">Release 2.0.5 - 11 September, 2013</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- (OS X only) Now works when running simultaneously under different user accounts</span></p>\n"
        "<p style=\"-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px; font-family:'Lucida Grande'; font-size:11pt;\"><br /></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt; font-weight:600;\">Release 2.0.4 - 29 April, 2013</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- Reported TUIO frame IDs now increment correctly</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- Fixed TUIO velocity data</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- Added &quot;Change History&quot; window</span></p>\n"
        "<p style=\"-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px; font-family:'Lucida Grande'; font-size:11pt;\"><br /></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt; font-weight:600;\">Release 2.0.3 - 22 April, 2013</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- Improved timing of TUIO packets</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- TUIO packets now contain timestamps</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- Added option for sending TUIO packets at same rate as the Korvo</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- Disables during Korvo calibration</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- Reestablishes connection to Korvo when it is lost</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- Various minor fixes</span></p>\n"
        "<p style=\"-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px; font-family:'Lucida Grande'; font-size:11pt;\"><br /></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt; font-weight:600;\">Release 2.0.2 - 17 February, 2013</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- No longer interferes with Korvo Gestures (OS X only)</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- Correctly receives touches from display with rotation</span></p>\n"
        "<p style=\"-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px; font-family:'Lucida Grande'; font-size:11pt;\"><br /></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt; font-weight:600;\">Release 2.0.1 - 21 January, 2013</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- Added &quot;Uninstall&quot; button</span></p>\n"
        "<p style=\"-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px; font-family:'Lucida Grande'; font-size:11pt;\"><br /></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt; font-weight:600;\">Release 2.0.0 - 26 December, 2012</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- Name changed to Korvo TUIO</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'Lucida Grande'; font-size:11pt;\">- All settings configurable in &quot;Settings&quot; dialog</span></p></body></html>"
        , nullptr));
    // clang-format on
}

// A QMainWindow stays a separate window even with a parent; the parent's part is to delete it when
// it is itself destroyed. WA_DeleteOnClose is left unset on purpose of reuse: the main widget
// keeps its pointer and shows the same object again, and that pointer would dangle if closing
// deleted the window.
ChangeHistoryWindow::ChangeHistoryWindow(QWidget* parent)
    : QMainWindow(parent), ui(new ChangeHistoryWindowForm)
{
    // Fills the form's pointers, which are all nullptr until this returns.
    ui->setupUi(this);
}

// The form has no destructor of its own and deletes no widget. The widgets are still alive after
// this body and are destroyed by the base class destructor, which deletes the window's children.
ChangeHistoryWindow::~ChangeHistoryWindow()
{
    delete ui;
}
