/* Preloaded into a render to make the room's renders repeatable: the late network
 * draws its delays, and the noise objects their state, from the process clock at
 * each prepare; with this the clock always reads the same. */
#include <time.h>

clock_t clock(void) { return (clock_t)12345; }
