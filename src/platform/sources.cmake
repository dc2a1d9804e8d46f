list(APPEND OSSEL_PUBLIC_HEADERS
    platform/errand/errand.h
    platform/errand/compositeerrand.h
    platform/sluice/sluice.h
    platform/sluice/sluicejob.h
    platform/sluice/simplejob.h
    platform/sluice/davjob.h
    platform/sluice/storedtransferjob.h
    platform/sluice/deletejob.h
    platform/sluice/transportsettings.h
)
list(APPEND OSSEL_SOURCES
    platform/errand/errand.cpp
    platform/errand/compositeerrand.cpp
    platform/parlance/parlance.cpp
    platform/sluice/bodydecoder.cpp
    platform/sluice/cannedreply.cpp
    platform/sluice/curlmulti.cpp
    platform/sluice/headercheck.cpp
    platform/sluice/httpauth.cpp
    platform/sluice/origins.cpp
    platform/sluice/retryafter.cpp
    platform/sluice/sluice.cpp
    platform/sluice/sluicejob.cpp
    platform/sluice/simplejob.cpp
    platform/sluice/transportsettings.cpp
)
