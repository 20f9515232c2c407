// button effect
