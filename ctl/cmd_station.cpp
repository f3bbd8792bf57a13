#include "ctl/cli.h"
#include "ctl/subcommands.h"

int run_station(const QStringList& args)
{
    CtlParser cli(QStringLiteral("station"), QStringLiteral("Not built yet."));
    int code = 0;
    if (!cli.parse(args, &code))
        return code;
    return cli.usage_error(QStringLiteral("not built yet"));
}
