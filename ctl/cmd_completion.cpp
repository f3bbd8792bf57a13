// lidarctl completion bash|zsh: a completion script made from the
// subcommand table, so it names every subcommand lidarctl has.

#include "ctl/cli.h"
#include "ctl/subcommands.h"

#include <cstdio>

// Builds the script as text from the subcommand table and prints it without contacting a board.
// Both shells get the same bash function; zsh gets extra lines around it. The action words come
// from the summaries, so a new subcommand that follows their form needs no change here.
int run_completion(const QStringList& args)
{
    CtlParser cli(QStringLiteral("completion bash|zsh"),
                  QStringLiteral("Prints a shell completion script for lidarctl's subcommands and the\n"
                                 "options every subcommand takes. Load it with\n"
                                 "  source <(lidarctl completion bash)\n"
                                 "or install it where the shell looks (the package does)."));
    cli.exit_codes({ExitCode::Passed, ExitCode::Usage});
    cli.add_positional(QStringLiteral("SHELL"), QStringLiteral("bash or zsh."));
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    const QStringList pos = cli.parser().positionalArguments();
    const QString shell = pos.value(0);
    // Exactly one argument, in lower case. A missing one fails the size check, so no default shell
    // is assumed.
    if (pos.size() != 1 || (shell != QLatin1String("bash") && shell != QLatin1String("zsh")))
        return cli.usage_error(QStringLiteral("completion takes bash or zsh"));
    // "help" must stay the first entry: the list of words offered after `help` is made further
    // down by dropping element 0.
    QStringList verbs{QStringLiteral("help")};
    for (const Subcommand& s : subcommands())
        verbs << QString::fromLatin1(s.name);
    // Used twice in the script: next to the verbs while none is typed yet, and alone once the word
    // after a verb starts with a dash.
    const QString global = QStringLiteral("--json --log --timeout --connect-timeout --help");
    // The action words of the subcommands that take one, from their summaries ("start|stop: ...").
    QString cases;
    for (const Subcommand& s : subcommands()) {
        const QString summary = QString::fromLatin1(s.summary);
        // "set HZ|stop|status: ..." becomes "set|stop|status", and then the words "set stop
        // status". Removing " HZ" matters because a space left before the colon marks the summary
        // as prose, which gets no branch. completion is left out as its words are written by hand
        // below.
        const QString first = summary.section(QLatin1Char(':'), 0, 0).remove(QStringLiteral(" HZ"));
        if (summary.contains(QLatin1Char(':')) && first.contains(QLatin1Char('|')) &&
            !first.contains(QLatin1Char(' ')) && QLatin1String(s.name) != QLatin1String("completion"))
            cases += QStringLiteral("        %1) words=\"%2\" ;;\n")
                         .arg(QString::fromLatin1(s.name), QString(first).replace(QLatin1Char('|'), QLatin1Char(' ')));
    }
    // These branches are fixed text. `help` takes the names of the subcommands, without the "help"
    // entry added at the front.
    cases += QStringLiteral("        config) words=\"get set\" ;;\n        completion) words=\"bash zsh\" ;;\n"
                            "        help) words=\"%1\" ;;\n")
                 .arg(verbs.mid(1).join(QLatin1Char(' ')));
    // The shell function walks the words before the cursor to find the verb. Options are skipped,
    // and those with a separate value skip that too: in "lidarctl --timeout 5 motor" the verb is
    // motor, not 5. A verb without a branch leaves `words` empty and completes file names. The
    // four texts go in through one arg() call, so a percent sign inside one of them is not taken
    // for a placeholder.
    QString script =
        QStringLiteral("# lidarctl completion (lidarctl completion %1)\n"
                       "_lidarctl() {\n"
                       "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" verb=\"\" words=\"\" i\n"
                       "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
                       "        case \"${COMP_WORDS[i]}\" in\n"
                       "            --timeout|--connect-timeout|--db) ((i++)) ;;\n"
                       "            -*) ;;\n"
                       "            *) verb=\"${COMP_WORDS[i]}\"; break ;;\n"
                       "        esac\n"
                       "    done\n"
                       "    if [[ -z \"$verb\" ]]; then\n"
                       "        words=\"%2 %3 --db --version\"\n"
                       "    elif [[ \"$cur\" == -* ]]; then\n"
                       "        words=\"%3\"\n"
                       "    else\n"
                       "        case \"$verb\" in\n"
                       "%4"
                       "        esac\n"
                       "        [[ -z \"$words\" ]] && { COMPREPLY=($(compgen -f -- \"$cur\")); return; }\n"
                       "    fi\n"
                       "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
                       "}\n")
            .arg(shell, verbs.join(QLatin1Char(' ')), global, cases);
    // zsh runs the bash function through bashcompinit, which has to be loaded before `complete` is
    // called. The #compdef tag has to be the very first line for zsh to accept the file as a
    // completion, hence the text in front of the script.
    if (shell == QLatin1String("zsh"))
        script = QStringLiteral("#compdef lidarctl\nautoload -U +X bashcompinit && bashcompinit\n") + script +
                 QStringLiteral("complete -F _lidarctl lidarctl\n");
    else
        script += QStringLiteral("complete -F _lidarctl lidarctl\n");
    std::fputs(script.toUtf8().constData(), stdout);
    return 0;
}
