list(APPEND OSSEL_PUBLIC_HEADERS
    jobs/davcollectiondeletejob.h
    jobs/davcollectionmodifyjob.h
    jobs/davcollectionsfetchjob.h
    jobs/davcollectionsmultifetchjob.h
    jobs/davitemfetchjob.h
    jobs/davitemsfetchjob.h
    jobs/davitemslistjob.h
    jobs/davjobbase.h
    jobs/davprincipalhomesetsfetchjob.h
    jobs/davprincipalsearchjob.h
)
list(APPEND OSSEL_SOURCES
    jobs/davcollectiondeletejob.cpp
    jobs/davcollectionmodifyjob.cpp
    jobs/davcollectionsfetchjob.cpp
    jobs/davcollectionsmultifetchjob.cpp
    jobs/davitemfetchjob.cpp
    jobs/davitemfetchjob_p.h
    jobs/davitemsfetchjob.cpp
    jobs/davitemslistjob.cpp
    jobs/davjobbase.cpp
    jobs/davprincipalhomesetsfetchjob.cpp
    jobs/davprincipalsearchjob.cpp
    jobs/davresponses.cpp
    jobs/requestfactory.cpp
    jobs/serverurls.cpp
)
