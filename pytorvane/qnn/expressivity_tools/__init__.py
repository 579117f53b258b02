"""Tools of expressibility studies of parameterised circuits."""
