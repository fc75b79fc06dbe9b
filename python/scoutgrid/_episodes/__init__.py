"""The worlds of the adapters and their episodes: ``worlds`` holds the core, its seeds and the
map of each episode; ``autoreset`` ends and restarts episodes under Gymnasium's autoreset modes,
the local backend of the vector env; ``backend`` states what every backend of the vector env
does; ``checks`` holds the arguments both adapters take alike."""
