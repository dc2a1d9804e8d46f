list(APPEND OSSEL_PUBLIC_HEADERS
    jobs/davjobbase.h
)
list(APPEND OSSEL_SOURCES
    jobs/davjobbase.cpp
    jobs/requestfactory.cpp
)
