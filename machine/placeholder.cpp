// Placeholder: the simulated machine lands here.
