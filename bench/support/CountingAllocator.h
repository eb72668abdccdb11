// Heap requests of the benchmark process so far (CountingAllocator.cpp, linked
// into the benchmark program).
#pragma once

long newCalls();          // operator new
long allocationCalls();   // every request, operator new included
long long allocatedBytes(); // their bytes
