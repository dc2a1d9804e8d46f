#include <climits>
#include <cstdio>

// Overflows a signed integer on purpose: the sanitizer build must end here, not carry on.
int main(int argc, char **)
{
    int value = INT_MAX;
    value += argc;
    std::printf("carried on past the overflow: %d\n", value);
    return 0;
}
