// Installed for its lifetime: records every translation look-up and answers "[source]", so a test sees
// which texts pass through the look-up, in which context and order. The toolkit's own look-ups (contexts
// starting with "Q") are answered but not recorded.
#ifndef KORVO_TESTS_TRANSLATIONRECORDER_H
#define KORVO_TESTS_TRANSLATIONRECORDER_H

#include <QCoreApplication>
#include <QStringList>
#include <QTranslator>

class TranslationRecorder : public QTranslator
{
public:
    TranslationRecorder() { QCoreApplication::installTranslator(this); }
    ~TranslationRecorder() override { QCoreApplication::removeTranslator(this); }

    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override
    {
        Q_UNUSED(disambiguation);
        Q_UNUSED(n);
        if (context[0] == 'Q')
            return QString();
        recordedContexts << QString::fromUtf8(context);
        recordedSources << QString::fromUtf8(sourceText);
        return QLatin1Char('[') + QString::fromUtf8(sourceText) + QLatin1Char(']');
    }

    QStringList contexts() const { return recordedContexts; }
    QStringList sources() const { return recordedSources; }

private:
    mutable QStringList recordedContexts;
    mutable QStringList recordedSources;
};

#endif
