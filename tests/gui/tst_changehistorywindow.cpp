// The change-history window: its form, its document and that closing only hides it.
#include "ChangeHistoryWindow.h"
#include "TranslationRecorder.h"

#include <QPointer>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtTest>

// No window is shared between the checks: each builds its own, so size, visibility and an
// installed translator do not carry over from one to the next.
class TestChangeHistoryWindow : public QObject
{
    Q_OBJECT

private:
    // Finds the editor by object name and gives null when there is none; form() is the check that
    // it exists.
    QTextEdit* textEdit(ChangeHistoryWindow& window) { return window.findChild<QTextEdit*>("textEdit"); }

private slots:
    void form()
    {
        ChangeHistoryWindow window(nullptr);
        QCOMPARE(window.objectName(), QStringLiteral("ChangeHistoryWindow"));
        QCOMPARE(window.windowTitle(), QStringLiteral("Korvo TUIO Change History"));
        // Read before show() and the resize further down, so this is the size the constructor
        // leaves.
        QCOMPARE(window.size(), QSize(453, 361));
        QCOMPARE(window.centralWidget()->objectName(), QStringLiteral("centralwidget"));
        auto* layout = qobject_cast<QVBoxLayout*>(window.centralWidget()->layout());
        QVERIFY(layout);
        QCOMPARE(layout->objectName(), QStringLiteral("verticalLayout"));
        QCOMPARE(layout->contentsMargins(), QMargins(0, 0, 0, 0));
        QCOMPARE(layout->count(), 1);
        QTextEdit* text = textEdit(window);
        QVERIFY(text);
        QCOMPARE(layout->itemAt(0)->widget(), text);
        QCOMPARE(text->parentWidget(), window.centralWidget());

        // Selectable and copyable, not editable.
        QVERIFY(text->isReadOnly());
        QVERIFY(text->textInteractionFlags() & Qt::TextSelectableByMouse);
        QVERIFY(!(text->textInteractionFlags() & Qt::TextEditable));

        // The text fills the window without margins.
        window.show();
        window.resize(700, 500);
        // Lets pending layout events run, so that the editor has its final geometry before it is
        // compared with the central widget.
        QCoreApplication::processEvents();
        QCOMPARE(text->geometry(), window.centralWidget()->rect());
    }

    void document_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        // Each release: its heading, its items, then an empty paragraph unless it is the last.
        const QList<QPair<QString, QStringList>> releases{
            {"Release 2.0.7 - 23 Februrary, 2014",
             {"- (OS X only) Settings window now remembers \"Hide mouse cursor during touches\" setting",
              "- (OS X only) When \"Hide mouse cursor\" is enabled, cursor is no longer shown when a touch "
              "is "
              "released while mouse emulation is on"}},
            {"Release 2.0.6 - 19 January, 2014",
             {"- Can now configure different hosts and ports for each display",
              "- Fixed crash when TUIO server fails to initialize properly", "- Built using Qt 5"}},
            {"Release 2.0.5 - 11 September, 2013",
             {"- (OS X only) Now works when running simultaneously under different user accounts"}},
            {"Release 2.0.4 - 29 April, 2013",
             {"- Reported TUIO frame IDs now increment correctly", "- Fixed TUIO velocity data",
              "- Added \"Change History\" window"}},
            {"Release 2.0.3 - 22 April, 2013",
             {"- Improved timing of TUIO packets", "- TUIO packets now contain timestamps",
              "- Added option for sending TUIO packets at same rate as the Korvo",
              "- Disables during Korvo calibration", "- Reestablishes connection to Korvo when it is lost",
              "- Various minor fixes"}},
            {"Release 2.0.2 - 17 February, 2013",
             {"- No longer interferes with Korvo Gestures (OS X only)",
              "- Correctly receives touches from display with rotation"}},
            {"Release 2.0.1 - 21 January, 2013", {"- Added \"Uninstall\" button"}},
            {"Release 2.0.0 - 26 December, 2012",
             {"- Name changed to Korvo TUIO", "- All settings configurable in \"Settings\" dialog"}},
        };
        // Doubles as row tag and one-based paragraph number, which document() turns back into a
        // block index. Rows must therefore be added in document order: release 2.0.7 takes 1 to 3,
        // the empty paragraph 4, and the heading of 2.0.6 is 5.
        int number = 0;
        for (int r = 0; r < releases.size(); ++r) {
            if (r > 0)
                QTest::addRow("%d", ++number) << "empty" << QString();
            QTest::addRow("%d", ++number) << "heading" << releases[r].first;
            for (const QString& item : releases[r].second)
                QTest::addRow("%d", ++number) << "item" << item;
        }
        // 8 headings, 20 items and 7 empty paragraphs between releases. A changed release list
        // alters this sum and the block count expected in document().
        QCOMPARE(number, 35);
    }

    void document()
    {
        QFETCH(QString, kind);
        QFETCH(QString, text);
        ChangeHistoryWindow window(nullptr);
        QTextDocument* doc = textEdit(window)->document();
        // No empty paragraph after the last release.
        QCOMPARE(doc->blockCount(), 35);
        QVERIFY(!doc->lastBlock().text().isEmpty());

        // Tags count from 1, blocks from 0: row "5" reads block 4, the heading of release 2.0.6.
        const QTextBlock block =
            doc->findBlockByNumber(QString::fromLatin1(QTest::currentDataTag()).toInt() - 1);
        QCOMPARE(block.text(), text);
        const QTextBlockFormat paragraph = block.blockFormat();
        QCOMPARE(paragraph.topMargin(), 0.0);
        QCOMPARE(paragraph.bottomMargin(), 0.0);
        QCOMPARE(paragraph.leftMargin(), 0.0);
        QCOMPARE(paragraph.rightMargin(), 0.0);
        QCOMPARE(paragraph.indent(), 0);
        QCOMPARE(paragraph.textIndent(), 0.0);

        // A text paragraph is one span; the empty one carries the same font in its own format.
        const QTextCharFormat format =
            kind == "empty" ? block.charFormat() : block.begin().fragment().charFormat();
        // The first fragment ends where the character format changes, so its text equals the whole
        // paragraph only if a single format covers it. An empty paragraph has no fragment to read.
        if (kind != "empty")
            QCOMPARE(block.begin().fragment().text(), text);
        QCOMPARE(format.fontFamily(), QStringLiteral("Lucida Grande"));
        QCOMPARE(format.fontPointSize(), 11.0);
        // Compares two truth values, so headings must be heavier than normal and all other
        // paragraphs, the empty ones included, must not be. The exact weight is left open.
        QCOMPARE(format.fontWeight() > QFont::Normal, kind == "heading");
    }

    // Title and document pass the look-up in the context "ChangeHistoryWindow".
    void textsPassTranslationLookup()
    {
        // Must be installed before the window is built, because the look-ups expected below happen
        // during its construction.
        TranslationRecorder recorder;
        ChangeHistoryWindow window(nullptr);
        // Exactly two look-ups, the title first and the document last; the checks below rely on
        // that order.
        QCOMPARE(recorder.contexts(), QVector<QString>(2, QStringLiteral("ChangeHistoryWindow")).toList());
        QCOMPARE(recorder.sources().first(), QStringLiteral("Korvo TUIO Change History"));
        // The document in the toolkit's own HTML form, with its body font.
        const QString source = recorder.sources().last();
        QVERIFY(source.startsWith("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" "
                                  "\"http://www.w3.org/TR/REC-html40/strict.dtd\">\n"));
        QVERIFY(source.contains("<meta name=\"qrichtext\" content=\"1\" />"));
        QVERIFY(source.contains("p, li { white-space: pre-wrap; }"));
        // This is only the default font of the body; the paragraphs themselves carry 11-point
        // Lucida Grande, as document() checks.
        QVERIFY(source.contains("<body style=\" font-family:'.Lucida Grande UI'; font-size:13pt; "
                                "font-weight:400; font-style:normal;\">"));
        QVERIFY(source.endsWith("</p></body></html>"));
        // The brackets come from the recorder's answer, so the window really uses the translated
        // title and does not merely ask for it.
        QCOMPARE(window.windowTitle(), QStringLiteral("[Korvo TUIO Change History]"));
    }

    void closingHidesTheWindow()
    {
        QWidget parent;
        // The parent owns the window, and the QPointer turns null if the window is deleted, which
        // makes a deletion on close visible below.
        QPointer<ChangeHistoryWindow> window = new ChangeHistoryWindow(&parent);
        QCOMPARE(window->parentWidget(), &parent);
        QVERIFY(window->isWindow());
        window->show();
        window->resize(520, 300);
        QVERIFY(QTest::qWaitForWindowExposed(window));

        QVERIFY(window->close());
        // A window set to delete itself on close would only have its deletion queued at this
        // point. Delivering such events now makes the next check meaningful.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(window);
        QVERIFY(!window->isVisible());

        window->show();
        QVERIFY(window->isVisible());
        // The size set before closing survives hiding and showing again; a rebuilt window would be
        // back at 453 by 361.
        QCOMPARE(window->size(), QSize(520, 300));
    }
};

QTEST_MAIN(TestChangeHistoryWindow)
#include "tst_changehistorywindow.moc"
