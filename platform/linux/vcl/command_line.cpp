// The command line through the toolkit's own parser.  Only its core is used:
// no display is opened and no window made.
#include "platform/vcl/command_line.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

namespace vcl {

TCommandLine ParseCommandLine(int argc, char** argv, const AnsiString& description, const AnsiString& version,
                              const std::vector<TCommandLineOption>& options) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    QCoreApplication::setApplicationName(arguments.isEmpty() ? QStringLiteral("program")
                                                             : arguments.first().section(QLatin1Char('/'), -1));
    QCoreApplication::setApplicationVersion(QString::fromStdString(version));

    // The parser names the program in its help text by the application
    // object's arguments; the core one opens no display.
    int core_argc = argc;
    QCoreApplication core(core_argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLocal8Bit(description));
    // Not addHelpOption(): its --help-all offers the toolkit's own options,
    // which this program does not take.
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays help on commandline options."));
    parser.addOption(help);
    const QCommandLineOption show_version = parser.addVersionOption();
    for (const TCommandLineOption& option : options)
        parser.addOption(QCommandLineOption(QString::fromStdString(option.name), QString::fromLocal8Bit(option.description),
                                            QString::fromStdString(option.value_name)));

    TCommandLine line;
    if (!parser.parse(arguments)) {
        line.Action = TCommandLine::TAction::error;
        line.Text = parser.errorText().toLocal8Bit().toStdString() + "\n";
        return line;
    }
    if (parser.isSet(help)) {
        line.Action = TCommandLine::TAction::help;
        line.Text = parser.helpText().toLocal8Bit().toStdString();
        return line;
    }
    if (parser.isSet(show_version)) {
        line.Action = TCommandLine::TAction::version;
        line.Text = QCoreApplication::applicationName().toStdString() + " " + version + "\n";
        return line;
    }
    for (const TCommandLineOption& option : options) {
        const QString name = QString::fromStdString(option.name);
        if (!parser.isSet(name)) continue;
        line.Given.insert(option.name);
        if (!option.value_name.empty()) line.Values[option.name] = parser.value(name).toLocal8Bit().toStdString();
    }
    for (const QString& argument : parser.positionalArguments())
        line.Arguments.push_back(argument.toLocal8Bit().toStdString());
    return line;
}

}  // namespace vcl
