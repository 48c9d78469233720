// Movie Design: the stage (the picture, the found objects, grabbing and
// moving them). Empty until the stage is built; 30-movie-panel.js shows it.
