"""Threads that run children concurrently, each item's children beside
the others'."""

import concurrent.futures

# Children a table's rows run at a time (see rows.run_rows).
WORKERS = 4


def worker_pool(workers=WORKERS):
    """The pool of threads in which the children of a table's rows run,
    ``workers`` at a time (see rows.run_rows and pool_map)."""
    return concurrent.futures.ThreadPoolExecutor(max(1, workers))


def pool_map(function, items, workers=WORKERS):
    """``function(item)`` for every item, ``workers`` at a time in threads
    (each item's children run concurrently with the others'): the results
    in the order of ``items``.  The first exception is raised again once
    every call has ended."""
    with worker_pool(workers) as pool:
        futures = [pool.submit(function, item) for item in items]
    return [future.result() for future in futures]
