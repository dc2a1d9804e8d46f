#include <ossel/davcollectionfetchjob.h>
#include <ossel/davjob.h>
#include <ossel/davjobbase.h>
#include <ossel/error.h>
#include <ossel/sluice.h>

#include <QTextStream>

int main()
{
    QTextStream out(stdout);
    out << Ossel::Error(Ossel::RequestProblem, 404, QString(), 0).errorText() << '\n';
    out << Sluice::buildErrorString(Sluice::DoesNotExist, QStringLiteral("https://dav.invalid/"))
        << '\n';
    // The meta-object of an exported job class must be reachable from outside the library.
    out << Ossel::DavJobBase::staticMetaObject.className() << '\n';
    out << Sluice::DavJob::staticMetaObject.superClass()->className() << '\n';
    out << Ossel::DavCollectionFetchJob::staticMetaObject.superClass()->className() << '\n';
    return 0;
}
