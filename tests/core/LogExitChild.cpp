// Logs numbered lines and a last one, then ends by returning from main as the program
// does. With a file named, it first opens that file and writes "kept" into it.
#include "Log.h"

#include <QFile>
#include <QString>

#include <cstdlib>

int main(int argc, char **argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 0;
    QFile kept;
    if (argc > 2) {
        kept.setFileName(QString::fromLocal8Bit(argv[2]));
        if (!kept.open(QIODevice::WriteOnly))
            return 2;
        kept.write("kept\n");
        kept.flush();
    }
    for (int i = 0; i < count; ++i)
        vantrel::logLine(QStringLiteral("line %1").arg(i));
    vantrel::logLine(QStringLiteral("last"));
    return 0;
}
